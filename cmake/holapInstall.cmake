# What `cmake --install` puts under the prefix: the shared and the static
# library, the public headers, the CMake package, holap.pc and the console.
# The holap tool's own rules live in tools/.
include(CMakePackageConfigHelpers)

set(HOLAP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/holap)

install(TARGETS holap holap_shared EXPORT holapTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS holap-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/holap ${HOLAP_GENERATED_INCLUDE_DIR}/holap
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT holapTargets NAMESPACE holap:: DESTINATION ${HOLAP_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/holapConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/holapConfig.cmake
                              INSTALL_DESTINATION ${HOLAP_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/holapConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/holapConfig.cmake ${PROJECT_BINARY_DIR}/holapConfigVersion.cmake
        DESTINATION ${HOLAP_CMAKE_PACKAGE_DIR})

# holap.pc finds the prefix from its own place, so that the package works
# under whatever prefix `cmake --install --prefix` chose.
file(RELATIVE_PATH HOLAP_PC_PREFIX_FROM_PCFILEDIR
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" HOLAP_PC_PREFIX_FROM_PCFILEDIR "${HOLAP_PC_PREFIX_FROM_PCFILEDIR}")
# `pkg-config --static` gives what the archive needs beyond itself: the C++
# runtime that holap::holap_static carries for a C link, libm, zlib and
# threads.
set(HOLAP_PC_LIBS_PRIVATE "")
set(HOLAP_PC_LIBRARIES ${HOLAP_CXX_RUNTIME_LIBRARIES} z m)
list(REMOVE_DUPLICATES HOLAP_PC_LIBRARIES)
foreach(library IN LISTS HOLAP_PC_LIBRARIES)
  if(IS_ABSOLUTE "${library}" OR library MATCHES "^-")
    string(APPEND HOLAP_PC_LIBS_PRIVATE " ${library}")
  else()
    string(APPEND HOLAP_PC_LIBS_PRIVATE " -l${library}")
  endif()
endforeach()
string(STRIP "${HOLAP_PC_LIBS_PRIVATE} -pthread" HOLAP_PC_LIBS_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/holap.pc.in ${PROJECT_BINARY_DIR}/holap.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/holap.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
