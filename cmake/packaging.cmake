# Install layout and packages: `cpack --preset release` builds the Debian
# package, `cpack --preset windows` the Windows zip.

set(CPACK_PACKAGE_NAME quillomat)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillomat")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send messages through the WhatsApp web client for a host application")
set(CPACK_PACKAGE_CONTACT "Quillomat maintainers <maintainers@quillomat.invalid>")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The README links to these by their paths beside it (doc/NAME.md).
file(GLOB QM_DOC_PAGES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/doc/*.md")

if(WIN32)
  # Everything in one folder: the executable, the README with its doc/ (the
  # manual page among them) and the licences of what the -static build puts
  # into it.
  set(QM_WINDOWS_LICENSES
    "mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
    "gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
    "zlib.txt=/usr/share/doc/libz-mingw-w64-dev/copyright"
    "nlohmann-json.txt=/usr/share/doc/nlohmann-json3-dev/copyright"
    "stb.txt=/usr/share/doc/libstb-dev/copyright")
  install(TARGETS quillomat RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES ${QM_DOC_PAGES} doc/quillomat.1 DESTINATION doc)
  install(FILES packaging/copyright DESTINATION . RENAME COPYRIGHT.txt)
  foreach(entry IN LISTS QM_WINDOWS_LICENSES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 source)
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "${source} is missing (scripts/setup.sh installs it)")
    endif()
    install(FILES "${source}" DESTINATION licenses RENAME "${name}")
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "quillomat-${PROJECT_VERSION}-win64")
  include(CPack)
  return()
endif()

# The changelog and the manual page must speak of the version shipped.
file(STRINGS packaging/changelog QM_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QM_CHANGELOG_TOP MATCHES "^quillomat \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${QM_CHANGELOG_TOP}\", not version ${PROJECT_VERSION}")
endif()
file(STRINGS doc/quillomat.1 QM_MAN_TITLE REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT QM_MAN_TITLE MATCHES "\"Quillomat ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "doc/quillomat.1 has \"${QM_MAN_TITLE}\", not version ${PROJECT_VERSION}")
endif()

# Debian wants the manual page and the changelog compressed, without a time
# stamp in the gzip header.
set(QM_DOC_OUT "${CMAKE_BINARY_DIR}/package-files")
file(MAKE_DIRECTORY "${QM_DOC_OUT}")
set(QM_GZIPPED)
foreach(entry "doc/quillomat.1=quillomat.1.gz" "packaging/changelog=changelog.gz")
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  add_custom_command(
    OUTPUT "${QM_DOC_OUT}/${name}"
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip "${CMAKE_SOURCE_DIR}/${source}" "${QM_DOC_OUT}/${name}"
    DEPENDS "${CMAKE_SOURCE_DIR}/${source}"
    VERBATIM)
  list(APPEND QM_GZIPPED "${QM_DOC_OUT}/${name}")
endforeach()
add_custom_target(quillomat_package_files ALL DEPENDS ${QM_GZIPPED})

include(GNUInstallDirs)
install(TARGETS quillomat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES README.md packaging/copyright "${QM_DOC_OUT}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES ${QM_DOC_PAGES} DESTINATION "${CMAKE_INSTALL_DOCDIR}/doc")
install(FILES "${QM_DOC_OUT}/quillomat.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every run but --help needs a Chrome. A ChromeDriver does not have to be
# installed: the tool fetches one that fits the installed Chrome (over
# HTTPS, hence the CA certificates), while Debian's chromium-driver matches
# Debian's chromium exactly and needs no network. lsof (else fuser) finds a
# frozen browser's process. libcurl is opened at run time, out of
# dpkg-shlibdeps' sight, so it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium | google-chrome-stable, libcurl4 (>= 7.62) | libcurl4t64")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium-driver, ca-certificates, lsof")
# The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Quillomat is a command-line tool that a host application, for example a
web backend, runs as a child process: each run initialises a logged-in
session (exporting the login QR code as a JPEG for the host to show),
sends a text or a file, or closes the background browser. It keeps one
Chrome per user session alive between runs and drives it through
ChromeDriver.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
