// Replays the media readers' fuzz target over its seeds. The first byte picks the reader (0 playlists,
// 1 Range headers, 2 file parameters, 3 image payloads, 4 references), the second sets its flags.
#include <string>
#include <vector>

#include "replay.h"

namespace {

std::string seed(char which, char flags, const std::string& text) {
    return std::string{which, flags} + text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> seeds = {
        seed(0, 3,
             "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\n#EXT-X-MAP:URI=\"../init.mp4\"\n"
             "#EXTINF:4,\nseg-1.ts\r\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"data:text/plain,x\"\n"
             "https://other.example/seg-2.ts?a=b#c\n//cdn2.example/seg-3.ts\n\n#EXT-X-ENDLIST\n"),
        seed(0, 0,
             "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/index.m3u8\n#EXT-X-I-FRAME-STREAM-INF:URI=\""),
        seed(0, 0, "#EXTM3U\nC:\\media\\seg.ts\n\\\\host\\share\\seg.ts\nfile:///tmp/seg.ts\nskd://key\n"),
        seed(1, 2, "bytes=0-"),
        seed(1, 2, "bytes=-500"),
        seed(1, 0, "bytes=5-1"),
        seed(1, 3, "bytes=18446744073709551615-"),
        seed(1, 2, "bytes=1-2,3-4"),
        seed(2, 1, "file:///C:/media/show/ep%201.mp4"),
        seed(2, 0, "file://server/share/a.ts"),
        seed(2, 1, "C:\\media\\..\\show\\ep.m3u8"),
        seed(2, 0, "relative/../../etc/passwd"),
        seed(3, 1, std::string("GIF89a") + std::string(40, ';') + std::string(52, '\0')),
        seed(3, 0, "\x89PNG\r\n\x1a\n"),
        seed(3, 0, "RIFF\x10\x00\x00\x00WEBPVP8 "),
        seed(4, 0, "../../x/seg.ts?q=1"),
        seed(4, 0, "HTTPS://Example.COM:443/a/./b/../c.M3U8"),
        seed(4, 0, "?only=query"),
    };
    return zephra_desktop::fuzz::replay(seeds, argc, argv);
}
