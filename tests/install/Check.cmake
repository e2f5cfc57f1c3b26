# SPDX-License-Identifier: MIT
# Checks of the installed files, run as cmake -DCHECK=NAME ... -P Check.cmake.
cmake_minimum_required(VERSION 3.25)

function(skip_without tool)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    # The words that CTest takes as a skip.
    message(FATAL_ERROR "${tool} is not installed: skipped (scripts/setup.sh installs it)")
  endif()
endfunction()

# Runs the command; fails on a non-zero exit, and on any output when quiet is asked for.
function(run out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "QUIET" "" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0 OR (arg_QUIET AND NOT "${stdout}${stderr}" STREQUAL ""))
    message(FATAL_ERROR "${arg_COMMAND} (exit ${rc}):\n${stdout}${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for ${pattern} in:\n${text}")
  endif()
endfunction()

if(CHECK STREQUAL "desktop-entry")
  # Hints count too: one says the entry would show twice in menus.
  skip_without(desktop-file-validate)
  run(out QUIET COMMAND desktop-file-validate ${FILE})
elseif(CHECK STREQUAL "metainfo")
  skip_without(appstreamcli)
  run(out COMMAND appstreamcli validate --no-net ${FILE})
elseif(CHECK STREQUAL "debian-package")
  skip_without(dpkg-deb)
  skip_without(dpkg-shlibdeps)
  set(dir ${BUILD}/tests/install/package)
  file(REMOVE_RECURSE ${dir})
  run(out COMMAND cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${dir})
  file(GLOB debs ${dir}/orvelle_${VERSION}_*.deb)
  list(LENGTH debs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one orvelle_${VERSION}_ARCH.deb in ${dir}, found: ${debs}")
  endif()

  run(info COMMAND dpkg-deb -I ${debs})
  expect("${info}" "\n Package: orvelle\n" "fields")
  expect("${info}" "\n Version: ${VERSION}\n" "fields")
  expect("${info}" "\n Section: video\n" "fields")
  # From the binary's own libraries, and the elements it loads at run time.
  foreach(dependency libqt6widgets6 libqt6svg6 libgstreamer1.0-0 libjpeg62-turbo libyuv0
                     gstreamer1.0-plugins-good xdg-utils)
    expect("${info}" "\n Depends: [^\n]*${dependency}" "dependencies")
  endforeach()

  run(contents COMMAND dpkg-deb -c ${debs})
  foreach(path bin/orvelle share/applications/orvelle.desktop
               share/icons/hicolor/scalable/apps/orvelle.svg
               share/icons/hicolor/64x64/apps/orvelle.png
               share/icons/hicolor/256x256/apps/orvelle.png
               share/metainfo/${APP_ID}.metainfo.xml lib/systemd/user/orvelle.service
               share/doc/orvelle/copyright share/man/man1/orvelle.1.gz
               share/bash-completion/completions/orvelle)
    expect("${contents}" " \\./usr/${path}\n" "contents")
  endforeach()

  # What is inside works where it lands: the program runs, the unit starts it by that path.
  set(root ${dir}/root)
  run(out COMMAND dpkg-deb -x ${debs} ${root})
  run(version COMMAND ${root}/usr/bin/orvelle --version)
  expect("${version}" "^orvelle ${VERSION}\n" "version")
  file(READ ${root}/usr/lib/systemd/user/orvelle.service unit)
  expect("${unit}" "\nExecStart=/usr/bin/orvelle --start\n" "unit")
  expect("${unit}" "\nType=notify\n" "unit")
  run(manual COMMAND gzip -dc ${root}/usr/share/man/man1/orvelle.1.gz)
  expect("${manual}" "QT_QPA_PLATFORM=offscreen" "manual page")
  file(REMOVE_RECURSE ${dir})
else()
  message(FATAL_ERROR "unknown check ${CHECK}")
endif()
