# THIRD-PARTY-NOTICES.txt beside the program, generated at build time from the licence
# files of the dependency sources and of the MinGW-w64 and GCC run times that -static
# links in (Debian's copyright files of the installed toolchain). cmake/notices.py says
# what it takes from each.
find_program(PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
find_file(CPR_VERSION_HEADER cpr/cprver.h REQUIRED)
find_file(CURL_VERSION_HEADER curl/curlver.h REQUIRED)
find_file(MINGW_VERSION_HEADER _mingw_mac.h REQUIRED)
string(REGEX REPLACE "g\\+\\+(-posix)?$" "nm" NOTICES_NM "${CMAKE_CXX_COMPILER}")

set(NOTICES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
set(NOTICES_INPUTS
  ${CMAKE_SOURCE_DIR}/cmake/notices.py
  ${IMGUI_DIR}/LICENSE.txt ${IMGUI_DIR}/imgui.h ${IMGUI_DIR}/imgui_draw.cpp
  ${IMGUI_DIR}/imstb_truetype.h ${IMGUI_DIR}/imstb_rectpack.h ${IMGUI_DIR}/imstb_textedit.h
  ${DEPS_DIR}/src/cpr/LICENSE ${CPR_VERSION_HEADER}
  ${DEPS_DIR}/src/curl/COPYING ${CURL_VERSION_HEADER} $<TARGET_FILE:CURL::libcurl_static>
  ${DEPS_DIR}/src/json/LICENSE.MIT ${DEPS_DIR}/src/json/single_include/nlohmann/json.hpp
  ${MINGW_VERSION_HEADER} /usr/share/doc/mingw-w64-common/copyright
  /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/common-licenses/GPL-3)
add_custom_command(OUTPUT ${NOTICES}
  COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/notices.py
    --output ${NOTICES}
    --program-version ${PROJECT_VERSION}
    --imgui ${IMGUI_DIR}
    --cpr ${DEPS_DIR}/src/cpr --cpr-version-header ${CPR_VERSION_HEADER}
    --curl ${DEPS_DIR}/src/curl --curl-version-header ${CURL_VERSION_HEADER}
    --curl-library $<TARGET_FILE:CURL::libcurl_static> --nm ${NOTICES_NM}
    --json ${DEPS_DIR}/src/json
    --mingw-version-header ${MINGW_VERSION_HEADER}
    --mingw-copyright /usr/share/doc/mingw-w64-common/copyright
    --gcc-version ${CMAKE_CXX_COMPILER_VERSION}
    --gcc-copyright /usr/share/doc/gcc-mingw-w64-base/copyright
    --gpl3 /usr/share/common-licenses/GPL-3
  DEPENDS ${NOTICES_INPUTS}
  COMMENT "Generating THIRD-PARTY-NOTICES.txt"
  VERBATIM)
add_custom_target(notices ALL DEPENDS ${NOTICES})

# The link map names every archive and object that went into the program; the release
# tests hold it against the notices, so that a new library cannot slip in unnoticed.
target_link_options(crashreporter PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/crashreporter.map)
