# The Debian packages: kestro (the crypto libraries, the agent, the kestro program),
# kestro-otpd (the server and its service), libkestro-dev (header, link names, pkg-config
# and CMake files) and libpam-kestro (the PAM module). Dependencies come from dpkg-shlibdeps. Built by scripts/package.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VENDOR "Kestro")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestro Maintainers <maintainers@kestro.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestro.invalid/")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file names the two crypto libraries, the only ones anything may link. The agent is a
# plugin, loaded by the path the class registry holds: it has no versioned SONAME (nothing records
# it as a dependency) and stays out of shlibs, so the file is written here rather than generated
# by CPack, which would list every shared object of the package and warn about the agent.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/kestro/shlibs.in
               ${CMAKE_CURRENT_BINARY_DIR}/debian/kestro/shlibs @ONLY)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# dpkg-shlibdeps finds libKestroCryptDH.so.1 of the kestro package being built here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/kestro-${PROJECT_VERSION}-Linux/kestro/${CMAKE_INSTALL_FULL_LIBDIR})

set(kestro_debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)

set(CPACK_COMPONENTS_ALL crypto agent cli server dev pam)
include(CPackComponent)
cpack_add_component_group(kestro)
cpack_add_component_group(server)
cpack_add_component_group(dev)
cpack_add_component_group(pam)
cpack_add_component(crypto GROUP kestro)
cpack_add_component(agent GROUP kestro)
cpack_add_component(cli GROUP kestro)
cpack_add_component(server GROUP server)
cpack_add_component(dev GROUP dev)
cpack_add_component(pam GROUP pam)

set(CPACK_DEBIAN_KESTRO_PACKAGE_NAME kestro)
set(CPACK_DEBIAN_KESTRO_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_KESTRO_DESCRIPTION "software one-time-password token
Kestro is a desktop software token: it registers with an OTP server using
the authorization code its operator gives, keeps the seed sealed under a key
and a PIN, and makes the time-based passcodes (HMAC-SHA1 over a 32-bit
counter; its own scheme, not RFC 6238) that the server verifies.

This package has the kestro program, the token agent library and the two
crypto libraries libKestroCryptDH and libKestroCrypt.")
set(CPACK_DEBIAN_KESTRO_PACKAGE_CONTROL_EXTRA ${kestro_debian}/kestro/triggers
    ${CMAKE_CURRENT_BINARY_DIR}/debian/kestro/shlibs)
# The completion files do nothing until bash-completion loads them.
set(CPACK_DEBIAN_KESTRO_PACKAGE_RECOMMENDS "bash-completion")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestro-otpd)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# libjs-chart.js: the console's chart, served from where Debian installs it.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libjs-chart.js")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "OTP registration server for Kestro tokens
kestro-otpd enrolls users (a fresh seed and a one-time authorization code
each), answers the registrations of Kestro tokens over TCP, and verifies
their passcodes. It keeps its users in an SQLite database.

The package has a systemd unit, kestro-otpd.service, that runs the server
as its own account with the database in /var/lib/kestro-otpd; it is not
enabled until users are enrolled.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${kestro_debian}/kestro-otpd/postinst ${kestro_debian}/kestro-otpd/prerm
    ${kestro_debian}/kestro-otpd/postrm ${kestro_debian}/kestro-otpd/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkestro-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kestro (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Kestro token crypto libraries
The C header kestro/kestro_crypt.h, the link names of libKestroCryptDH and
libKestroCrypt, the pkg-config module kestro-crypt and the CMake package
Kestro (find_package(Kestro) gives Kestro::KestroCryptDH and
Kestro::KestroCrypt).")

set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-kestro)
set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PAM_DESCRIPTION "PAM module checking Kestro passcodes with kestro-otpd
pam_kestro.so asks the user for the passcode of their Kestro token and has
kestro-otpd verify it over HTTPS, with the API token from a file only root
can read. For logins through sshd (keyboard-interactive, alone or after a
key), sudo, su and login; see pam_kestro(8).")

include(CPack)
