# The installed program (`cmake --install`, any prefix) and its Debian package (CPack's DEB
# generator, run by scripts/package):
#   bin/brindle, libexec/brindle/skerrow-repack (the app runs its own copy from there),
#   share/applications/brindle.desktop, share/icons/hicolor, share/metainfo, share/man/man1,
#   share/doc/brindle (with the README, which the models page opens).
# The window's QML and images are compiled into the executable, so nothing installed refers to
# the source or build tree.
include(GNUInstallDirs)

if(NOT TARGET brindle)
  return()
endif()

install(TARGETS brindle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS skerrow-repack RUNTIME DESTINATION libexec/brindle)

set(brindle_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(brindle_desktop ${CMAKE_SOURCE_DIR}/Brindle/App/Shell/desktop)
install(FILES ${brindle_packaging}/brindle.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${brindle_packaging}/org.brindle.Brindle.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${brindle_desktop}/brindle.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${brindle_desktop}/brindle.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

# Man pages and the changelog go in compressed (gzip -n: the same bytes on every build).
find_program(BRINDLE_GZIP gzip REQUIRED)
set(brindle_compressed "")
foreach(page brindle.1 skerrow-repack.1 changelog)
  set(out ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${BRINDLE_GZIP} -9nc ${brindle_packaging}/${page} > ${out}
    DEPENDS ${brindle_packaging}/${page} VERBATIM)
  list(APPEND brindle_compressed ${out})
endforeach()
add_custom_target(brindle_install_pages ALL DEPENDS ${brindle_compressed})
install(FILES ${CMAKE_BINARY_DIR}/packaging/brindle.1.gz ${CMAKE_BINARY_DIR}/packaging/skerrow-repack.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${brindle_packaging}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brindle)
# The README as it is (not compressed): the models page opens its section on SSD streaming.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brindle)
# The page its table of arithmetic switches links to, at the same place beside it.
install(FILES ${CMAKE_SOURCE_DIR}/docs/arithmetic.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brindle/docs)

# The package. Library dependencies come from the binaries (dpkg-shlibdeps); the run-time
# packages that are not linked are added here: the QML modules the window imports (read from
# its QML files, so the list follows them), the Qt parts that are loaded at run time, and the
# TeX fonts the math engine draws with.
file(GLOB brindle_qml_files ${CMAKE_SOURCE_DIR}/Brindle/Views/qml/*.qml)
set(brindle_qml_modules "")
foreach(f IN LISTS brindle_qml_files)
  file(STRINGS ${f} imports REGEX "^import [A-Za-z][A-Za-z0-9.]*")
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "^import ([A-Za-z][A-Za-z0-9.]*).*" "\\1" module "${line}")
    if(module STREQUAL "Brindle")
      continue() # the app's own types
    endif()
    if(module STREQUAL "QtWebEngine" AND NOT BRINDLE_HAS_WEB_ENGINE)
      continue()
    endif()
    string(TOLOWER "${module}" module)
    string(REPLACE "." "-" module "${module}")
    list(APPEND brindle_qml_modules qml6-module-${module})
  endforeach()
endforeach()
# QtQuick.Controls' Basic style is built on these modules, which its package does not name.
list(APPEND brindle_qml_modules qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript)
list(REMOVE_DUPLICATES brindle_qml_modules)
list(SORT brindle_qml_modules)
set(brindle_runtime_packages ${brindle_qml_modules}
    qt6-qpa-plugins       # the window system's platform plugins (xcb, wayland) are loaded, not linked
    texlive-base          # Computer Modern, AMS, Euler fonts and kpsewhich for typeset math
    fonts-dejavu-core)
if(BRINDLE_HAS_WEB_ENGINE)
  list(APPEND brindle_runtime_packages libqt6webenginecore6-bin) # QtWebEngineProcess and its resources
endif()
list(JOIN brindle_runtime_packages ", " brindle_runtime_depends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindle)
set(CPACK_PACKAGE_VERSION ${BRINDLE_VERSION})
set(CPACK_PACKAGE_VENDOR "Brindle maintainers")
set(CPACK_PACKAGE_CONTACT "Brindle maintainers <maintainers@users.noreply.c-seed-2faede89.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat with language models that run on this computer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brindle is a desktop chat application that runs large language models on
the CPU of this computer. Models are downloaded from the model hub or opened
from a folder; nothing typed in the window is sent anywhere. Answers stream
in as Markdown with highlighted code and typeset math; large
mixture-of-experts models can be streamed from the SSD.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # brindle_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${brindle_runtime_depends}")
# The desktop's own file dialogs (GTK) where no desktop portal offers them; the fallback faces.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-gtk-platformtheme, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji, fonts-symbola, xdg-utils")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
