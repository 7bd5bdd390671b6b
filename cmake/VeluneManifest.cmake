# The program's identity as the application manifest compiles it in (manifest/src/application_context.cpp):
# read from that file at configure time, so the package, its desktop entry and its metadata carry the
# same name, identifier and version as the running program.
#   VELUNE_PRODUCT_NAME     "Quillo"
#   VELUNE_APP_ID           "com.velune.desktop" (the bundle identifier)
#   VELUNE_APP_VERSION      "1.0.0"
#   VELUNE_PACKAGE_NAME     "velune-desktop" (the package record's name)
#   VELUNE_APP_DESCRIPTION  the package record's description
#   VELUNE_APP_AUTHORS      the package record's authors
set(velune_manifest_source ${PROJECT_SOURCE_DIR}/manifest/src/application_context.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velune_manifest_source})
file(READ ${velune_manifest_source} velune_manifest_text)

function(velune_manifest_value variable pattern)
  if(NOT velune_manifest_text MATCHES "${pattern}")
    message(FATAL_ERROR "${velune_manifest_source}: no match for ${pattern}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

velune_manifest_value(VELUNE_PRODUCT_NAME "kProductName = \"([^\"]+)\"")
velune_manifest_value(VELUNE_APP_ID "kIdentifier = \"([^\"]+)\"")
velune_manifest_value(VELUNE_APP_VERSION "kVersionText = \"([^\"]+)\"")
velune_manifest_value(VELUNE_PACKAGE_NAME "\\.package_name = \"([^\"]+)\"")
velune_manifest_value(VELUNE_APP_DESCRIPTION "\\.description = \"([^\"]+)\"")
velune_manifest_value(VELUNE_APP_AUTHORS "\\.authors = \"([^\"]+)\"")
