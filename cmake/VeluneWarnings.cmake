# Compiler flags shared by every native target of the project.
add_library(velune_flags INTERFACE)
target_compile_options(velune_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough)
if(VELUNE_SANITIZE)
  target_compile_options(velune_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velune_flags INTERFACE -fsanitize=address,undefined)
endif()
