# SPDX-License-Identifier: MIT
# The Debian package: cpack -G DEB in the build folder makes orvelle_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME orvelle)
set(CPACK_PACKAGE_VENDOR Kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "webcam or capture card as a Motion JPEG network camera")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvelle captures frames from a webcam or capture card, encodes every frame as a JPEG \
and streams them as Motion JPEG over HTTP to any number of viewers: browsers, VLC, mpv, \
ffplay and most recording software. One small window picks the device, size, rate and \
port. It also runs without a screen, as a systemd user service.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# The unit is written at install time with the packaged prefix, so the staging folder must be
# DESTDIR rather than part of the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVELLE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORVELLE_WEB_ADDRESS}")
# The libraries come from the binary; the GStreamer elements and the URL opener are loaded at
# run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-pipewire")
include(CPack)
