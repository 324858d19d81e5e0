# Installation of the service's side and the Debian packages `make package` builds with CPack:
# plyvane (command line, server, bundled data, systemd unit, settings, manual pages) and plyvane-desktop.

set(PLYV_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(PLYV_GENERATED_DIR "${PROJECT_BINARY_DIR}/packaging")

# The data both programs read from <bin>/../share/plyvane.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/profiles/" DESTINATION "${PLYV_DATA_INSTALL_DIR}/profiles"
        COMPONENT plyvane FILES_MATCHING PATTERN "*.3mf" PATTERN "src" EXCLUDE PATTERN "tools" EXCLUDE)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/bambu_profiles/" DESTINATION "${PLYV_DATA_INSTALL_DIR}/bambu_profiles"
        COMPONENT plyvane FILES_MATCHING PATTERN "*.3mf" PATTERN "src" EXCLUDE PATTERN "tools" EXCLUDE)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/rules_seed/" DESTINATION "${PLYV_DATA_INSTALL_DIR}/rules_seed"
        COMPONENT plyvane FILES_MATCHING PATTERN "*.yaml")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/frontend/dist/" DESTINATION "${PLYV_DATA_INSTALL_DIR}/frontend/dist"
        OPTIONAL COMPONENT plyvane)

# Manual pages in both languages and the bash completion, from the programs' own option declarations.
if(TARGET plyv_cli)
  add_executable(plyv-manual backend/apps/manual_main.cpp)
  target_link_libraries(plyv-manual PRIVATE plyv_cli plyvane::backend)
  set(PLYV_MANUALS man1/plyvane.1 man1/plyvane-server.1 fr/man1/plyvane.1 fr/man1/plyvane-server.1)
  set(PLYV_MANUAL_OUTPUTS "${PLYV_GENERATED_DIR}/completion/plyvane")
  foreach(page ${PLYV_MANUALS})
    list(APPEND PLYV_MANUAL_OUTPUTS "${PLYV_GENERATED_DIR}/${page}" "${PLYV_GENERATED_DIR}/${page}.gz")
  endforeach()
  list(TRANSFORM PLYV_MANUALS PREPEND "${PLYV_GENERATED_DIR}/" OUTPUT_VARIABLE PLYV_MANUAL_PATHS)
  add_custom_command(OUTPUT ${PLYV_MANUAL_OUTPUTS}
    COMMAND plyv-manual "${PLYV_GENERATED_DIR}"
    COMMAND gzip -9nkf ${PLYV_MANUAL_PATHS}
    DEPENDS plyv-manual
    COMMENT "Manual pages and bash completion")
  add_custom_target(plyv_manual_pages ALL DEPENDS ${PLYV_MANUAL_OUTPUTS})
  foreach(page ${PLYV_MANUALS})
    get_filename_component(folder "${page}" DIRECTORY)
    install(FILES "${PLYV_GENERATED_DIR}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/${folder}" COMPONENT plyvane)
  endforeach()
  foreach(program plyvane plyvane-server)
    install(FILES "${PLYV_GENERATED_DIR}/completion/plyvane" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
            RENAME ${program} COMPONENT plyvane)
  endforeach()
endif()

# System files, in the package only: a plain `cmake --install` into a home folder leaves /etc and /lib alone.
install(FILES "${PLYV_PACKAGING_DIR}/plyvane.service" DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES "${PLYV_PACKAGING_DIR}/plyvane.default" DESTINATION /etc/default RENAME plyvane
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES "${PLYV_PACKAGING_DIR}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME plyvane COMPONENT system EXCLUDE_FROM_ALL)
configure_file("${PLYV_PACKAGING_DIR}/changelog" "${PLYV_GENERATED_DIR}/changelog" @ONLY)
# Without a time stamp inside, as Debian wants its compressed documents.
execute_process(COMMAND gzip -9nc "${PLYV_GENERATED_DIR}/changelog" OUTPUT_FILE "${PLYV_GENERATED_DIR}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
foreach(package plyvane plyvane-desktop)
  set(component system)
  if(package STREQUAL "plyvane-desktop")
    set(component desktop_doc)
  endif()
  install(FILES "${PLYV_PACKAGING_DIR}/copyright" "${PLYV_GENERATED_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES "${PLYV_PACKAGING_DIR}/lintian-overrides-desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME plyvane-desktop COMPONENT desktop_doc EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plyvane)
set(CPACK_PACKAGE_VENDOR "Plyvane U1")
set(CPACK_PACKAGE_CONTACT "Plyvane U1 maintainers <maintainers@plyvane.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://plyvane.app/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The desktop entry names the executable by its installed path: install with DESTDIR, not into a staging prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plyvane system)
if(TARGET PlyvaneU1)
  list(APPEND CPACK_COMPONENTS_ALL desktop desktop_doc)
endif()
set(CPACK_COMPONENT_PLYVANE_GROUP server)
set(CPACK_COMPONENT_SYSTEM_GROUP server)
set(CPACK_COMPONENT_DESKTOP_GROUP desktop)
set(CPACK_COMPONENT_DESKTOP_DOC_GROUP desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME plyvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "3D-printing project converter for the Snapmaker U1
Converts 3D-printing projects (.3mf from Bambu Studio, OrcaSlicer,
PrusaSlicer or Cura) into projects for the Snapmaker U1 and its four
toolheads, or retargets a Bambu project to another Bambu printer.

This package holds the command line tool, the HTTP service with its web
interface and systemd unit, and the bundled reference profiles and rules.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${PLYV_PACKAGING_DIR}/conffiles;${PLYV_PACKAGING_DIR}/postinst;${PLYV_PACKAGING_DIR}/prerm;${PLYV_PACKAGING_DIR}/postrm")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME plyvane-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "plyvane (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "3D-printing project converter for the Snapmaker U1 (desktop program)
The Plyvane U1 converter in its own window: PlyvaneU1 starts the service
on a free loopback port and shows the web interface, with its rules, user
profiles and logs in the user's data folder.")
include(CPack)
