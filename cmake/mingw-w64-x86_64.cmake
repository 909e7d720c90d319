# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The POSIX thread flavour of the compiler is used because std::thread, std::jthread and
# std::stop_token need it; everything links statically so a test .exe runs alone under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALVEN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TALVEN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVEN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVEN_MINGW_TRIPLE}-windres)

# Headers and libraries come from the cross prefix (and from TALVEN_WINDOWS_DEPS, the folder
# scripts/windows-deps.sh fills), never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVEN_MINGW_TRIPLE} $ENV{TALVEN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static C and C++ runtime and static winpthread: no DLLs to ship next to the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 1809 API level: SetThreadDescription, WDA_EXCLUDEFROMCAPTURE and
# GetSystemTimePreciseAsFileTime are all declared at this level.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# std::binary_semaphore (which std::stop_callback waits on when a stop request runs its callback
# on another thread) through winpthreads' semaphores instead of libstdc++'s own atomic waiting:
# on this target GCC 12's atomic wait can miss a wake-up, and a jthread's stop then hangs its
# join for good (seen under wine with the call detector's thread).
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
