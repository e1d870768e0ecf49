# Windows 32-bit, the relay's first platform, with the MinGW-w64 cross
# compilers of the posix thread model (which GoogleTest needs). Tests run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RELAY_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
