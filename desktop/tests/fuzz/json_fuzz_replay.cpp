// Replays the JSON reader's fuzz target over its seeds.
#include <string>
#include <vector>

#include "replay.h"

namespace {

// Texts that take every branch of the reader: each kind of value, escapes and surrogate pairs, lone
// surrogates, number edges, repeated names, deep nesting, long strings, and texts it refuses.
const char* const kSeeds[] = {
    R"({"code":200,"data":{"list":[{"id":1,"title":"第一集","cover":null,"vip":false}]},"msg":"ok"})",
    R"([1,-0,0.5,1e308,1e-400,-9223372036854775808,18446744073709551615,18446744073709551616,1E+2])",
    R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
    R"({"a":1,"a":2,"b":{"a":[]}})",
    " \t\r\n true \n",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    R"({"a":1,})",
    R"({"a" 1})",
    "01",
    R"("\ud800")",
    "\"\x01\"",
    "nul",
    "",
    "{} x",
    "\"\xc3\x28\"",
    // Longer than the string scan's blocks, with what ends a run of plain bytes on either side of them.
    R"(["abcdefghijklmno\npqrstuvwxyz中文abcdefghi\ud800\ud83d\ude00abcdefghijklm\udc00\"\\é",-0,{"k":-0.0}])",
};

}  // namespace

int main(int argc, char** argv) {
    return zephra_desktop::fuzz::replay(std::vector<std::string>(std::begin(kSeeds), std::end(kSeeds)), argc,
                                        argv);
}
