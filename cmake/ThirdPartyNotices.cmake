# Writes the notices file that ships with the program: the licence text of every component the
# program is built from. Run as `cmake -DSOURCE_DIR=... -DOUTPUT=... -P ThirdPartyNotices.cmake`.
# Each entry: the component's name, then the licence files (globs) to copy; a Debian package's
# text is its /usr/share/doc/<package>/copyright.
cmake_policy(SET CMP0007 NEW)
set(components
  "ggml|${SOURCE_DIR}/third_party/ggml/LICENSE*"
  "ONNX Runtime|${SOURCE_DIR}/third_party/onnxruntime/LICENSE|${SOURCE_DIR}/third_party/onnxruntime/ThirdPartyNotices.txt"
  "Silero VAD, the voice-activity model shipped as resources/models/silero_vad_v4.onnx|${SOURCE_DIR}/resources/models/silero_vad_v4.LICENSE"
  "Preact, built into the settings and overlay pages|${SOURCE_DIR}/frontend/node_modules/preact/LICENSE"
  "nlohmann/json|/usr/share/doc/nlohmann-json3-dev/copyright"
  "{fmt}|/usr/share/doc/libfmt[0-9]*/copyright"
  "spdlog|/usr/share/doc/libspdlog[0-9]*/copyright"
  "CLI11|/usr/share/doc/libcli11-dev/copyright"
  "SQLite|/usr/share/doc/libsqlite3-0/copyright"
  "zlib|/usr/share/doc/zlib1g/copyright"
  "libcurl|/usr/share/doc/libcurl4/copyright"
  "ICU|/usr/share/doc/libicu[0-9]*/copyright"
  "libsndfile|/usr/share/doc/libsndfile1/copyright"
  "libsodium|/usr/share/doc/libsodium[0-9]*/copyright"
  "libarchive|/usr/share/doc/libarchive[0-9]*/copyright"
  "libplist|/usr/share/doc/libplist3/copyright"
  "Brotli|/usr/share/doc/libbrotli1/copyright"
  "KISS FFT|/usr/share/doc/libkissfft-float[0-9]*/copyright"
  "CLD2|/usr/share/doc/libcld2-0/copyright"
  "OpenCC|/usr/share/doc/libopencc1*/copyright"
  "GLib and GIO|/usr/share/doc/libglib2.0-0/copyright"
  "GDK-Pixbuf|/usr/share/doc/libgdk-pixbuf-2.0-0/copyright"
  "GTK 3|/usr/share/doc/libgtk-3-0/copyright"
  "cairo|/usr/share/doc/libcairo2/copyright"
  "Pango|/usr/share/doc/libpango-1.0-0/copyright"
  "HarfBuzz|/usr/share/doc/libharfbuzz0b/copyright"
  "WebKitGTK and JavaScriptCore|/usr/share/doc/libwebkit2gtk-4.1-0/copyright"
  "libsoup|/usr/share/doc/libsoup-3.0-0/copyright"
  "Ayatana AppIndicator|/usr/share/doc/libayatana-appindicator3-1/copyright"
  "Ayatana Indicator|/usr/share/doc/libayatana-indicator3-7/copyright"
  "Ayatana IDO|/usr/share/doc/libayatana-ido3-0.4-0/copyright"
  "libdbusmenu|/usr/share/doc/libdbusmenu-glib4/copyright"
  "D-Bus|/usr/share/doc/libdbus-1-3/copyright"
  "PulseAudio client library|/usr/share/doc/libpulse0/copyright"
  "libX11|/usr/share/doc/libx11-6/copyright"
  "libXtst|/usr/share/doc/libxtst6/copyright"
  "libXi|/usr/share/doc/libxi6/copyright"
  "xkbcommon|/usr/share/doc/libxkbcommon0/copyright"
  "AT-SPI 2|/usr/share/doc/libatspi2.0-0/copyright"
  "libsecret|/usr/share/doc/libsecret-1-0/copyright")

set(text "Third-party notices\n\nVorsaline is built from the components below. Each is followed by its licence text.\n")
foreach(entry IN LISTS components)
  string(REPLACE "|" ";" parts "${entry}")
  list(POP_FRONT parts name)
  string(APPEND text "\n================================================================================\n${name}\n================================================================================\n")
  foreach(pattern IN LISTS parts)
    if(pattern STREQUAL "")
      continue()
    endif()
    file(GLOB found LIST_DIRECTORIES false "${pattern}")
    list(SORT found)
    list(LENGTH found count)
    if(count EQUAL 0)
      message(FATAL_ERROR "No licence text of ${name} at ${pattern}")
    endif()
    list(GET found 0 licence)
    file(READ "${licence}" body)
    string(APPEND text "\n${body}\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}.part" "${text}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
