# Where `cmake --install` (and the Debian package) puts the program: PREFIX/bin/quarvel, the tools
# in PREFIX/libexec/quarvel/tools/bin, the media in PREFIX/share/quarvel. The program finds them
# from its own directory, through the two relative paths below, compiled in.
include(GNUInstallDirs)
set(QUARVEL_INSTALL_TOOLS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quarvel)
set(QUARVEL_INSTALL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/quarvel)
file(RELATIVE_PATH QUARVEL_BIN_TO_TOOLS /${CMAKE_INSTALL_BINDIR} /${QUARVEL_INSTALL_TOOLS_DIR})
file(RELATIVE_PATH QUARVEL_BIN_TO_DATA /${CMAKE_INSTALL_BINDIR} /${QUARVEL_INSTALL_DATA_DIR})
