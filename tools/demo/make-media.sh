#!/usr/bin/env bash
# Makes the demo service's media with ffmpeg into the folder given as the only argument:
#   hls/master.m3u8, hls/index.m3u8, hls/init.mp4, hls/seg*.m4s
#                                                  the episode as HLS (H.264 in fragmented MP4, 2 s
#                                                  segments: what both the engine's own HLS player and
#                                                  Media Source Extensions take)
#   episode.mp4                                    the same episode as one file, for the download
#   cover.png, wrapper.gif                         the image the service wraps, and its GIF cover
# Small and short on purpose (320x180, 6 s, no audio track): the end-to-end tests play it.
set -euo pipefail
out=${1:?usage: make-media.sh OUT_DIR}
work="$out.partial"
rm -rf "$work"
mkdir -p "$work/hls"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
source=(-f lavfi -i "testsrc2=size=320x180:rate=25" -t 6)
video=(-an -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0
  -b:v 250k -maxrate 300k -bufsize 300k -threads 1)
"${ff[@]}" "${source[@]}" "${video[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$work/hls/seg%d.m4s" \
  -master_pl_name master.m3u8 "$work/hls/index.m3u8"
"${ff[@]}" "${source[@]}" "${video[@]}" -movflags +faststart "$work/episode.mp4"
"${ff[@]}" -f lavfi -i "color=c=0x2080C0:size=96x64" -frames:v 1 "$work/cover.png"
"${ff[@]}" -f lavfi -i "color=c=0xE03020:size=16x16" -frames:v 1 "$work/wrapper.gif"
rm -rf "$out"
mv "$work" "$out"
