# Installation for host developers: the library, its public header, nqhost, a pkg-config file and a CMake
# package (find_package(nqaudio) gives the imported target nqaudio::nqaudio).
include(GNUInstallDirs)
if(NOT TARGET nqaudio)
  return()
endif()

install(TARGETS nqaudio LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nqaudio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

file(RELATIVE_PATH NQ_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/nqaudio.pc.in ${PROJECT_BINARY_DIR}/nqaudio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nqaudio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/nqaudioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nqaudioConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nqaudio
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nqaudioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nqaudioConfig.cmake ${PROJECT_BINARY_DIR}/nqaudioConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nqaudio)
