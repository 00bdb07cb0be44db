#!/usr/bin/env bash
# Makes picture.png, the demo patch's picture: on a dark gray ramp (below the plugin's default
# threshold), a disc, a ring, a rectangle and a tilted bar (above it), so that the plugin returns them
# white on black and the ring keeps its hole.
set -eu
cd "$(dirname "$0")"
shapes="if(lt(hypot(X-70,Y-80),35),230,if(between(hypot(X-200,Y-70),20,40),220,\
if(lt(abs((X-230)*0.5-(Y-170)*0.866),9)*lt(abs((X-230)*0.866+(Y-170)*0.5),60),210,\
if(between(X,30,110)*between(Y,150,210),200,40+60*X/W))))"
ffmpeg -loglevel error -y -f lavfi -i "color=black:size=320x240,format=gray" -frames:v 1 \
  -vf "geq=lum='$shapes',format=rgb24" picture.png
echo "wrote examples/gem/picture.png"
