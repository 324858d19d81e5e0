#!/usr/bin/env bash
# Cross-builds the Windows side of the desktop programs with MinGW-w64: relaybox.exe links, and the
# launcher's and platform layer's Windows sources compile. Arguments: compiler, source tree, work folder.
set -euo pipefail
cxx=$1
src=$2
out=$3
mkdir -p "$out/include"
# Only the header-only JSON library comes from the host; nothing else of /usr/include may leak in.
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
flags=(-std=c++20 -O1 -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror
       -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
       -DPLYV_SOURCE_DIR=\"$src\" -I"$src/desktop" -I"$src" -isystem "$out/include")

"$cxx" "${flags[@]}" -mwindows -static -o "$out/relaybox.exe" \
  "$src/desktop/relay/main.cpp" "$src/desktop/relay/relay.cpp" "$src/desktop/common/app_log.cpp" \
  "$src/desktop/platform/win32_system.cpp" "$src/desktop/platform/http_answer.cpp" \
  "$src/desktop/platform/windows_command_line.cpp" -lws2_32 -lshell32
for f in desktop/launcher/main.cpp desktop/launcher/launcher_steps.cpp desktop/platform/win32_ui.cpp \
         desktop/platform/page_origin.cpp; do
  "$cxx" "${flags[@]}" -c -o "$out/$(basename "$f" .cpp).o" "$src/$f"
done
echo "windows cross build: relaybox.exe $(stat -c %s "$out/relaybox.exe") bytes, launcher sources compiled"
