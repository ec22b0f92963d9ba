# Cross build for 64-bit ARM (Raspberry Pi 4/5, arm64 servers) with Debian's cross toolchain
# (crossbuild-essential-arm64) and the libraries installed for arm64 beside this machine's (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers come from the arm64 multiarch folders, tools from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(wxWidgets_CONFIG_EXECUTABLE /usr/lib/aarch64-linux-gnu/wx/config/gtk3-unicode-3.2)

# The tests, and the manual page made from --help, run the arm64 programs under user-mode emulation.
find_program(TOLVANE_QEMU_AARCH64 qemu-aarch64-static)
if(TOLVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_QEMU_AARCH64})
endif()
