# The fuzz targets, one per door that outside input comes through, and what each links. Both
# builds include this file: fuzz/CMakeLists.txt makes libFuzzer programs of them, and
# tests/fuzz/CMakeLists.txt makes corpus replay tests of the same sources. Each defines
# kestro_fuzz_target(NAME [LIBS ...] [SOURCES ...] [INCLUDES ...]) before including it; a target
# whose libraries are not part of the build (yet) is left out.
set(KESTRO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(KESTRO_FUZZ_REPO ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Crypto: the server's parameter block and cipher texts.
kestro_fuzz_target(dh_params LIBS KestroCryptDH)
kestro_fuzz_target(aes_dec LIBS KestroCryptDH OpenSSL::Crypto)
kestro_fuzz_target(sch_dec LIBS KestroCryptDH OpenSSL::Crypto)

# The registration client: frames, the reply, the request, and the whole exchange.
kestro_fuzz_target(frame_reader LIBS kestro_agent)
kestro_fuzz_target(registration_reply LIBS kestro_agent)
kestro_fuzz_target(registration_request LIBS kestro_agent)
kestro_fuzz_target(registration_exchange LIBS kestro_agent OpenSSL::Crypto)

# The token store's values feeding the methods that read them.
kestro_fuzz_target(token_store LIBS kestro_agent OpenSSL::Crypto)

# What SharedKey's protected form and every text pass through.
kestro_fuzz_target(protected_form LIBS kestro_platform)
kestro_fuzz_target(text_conversion LIBS kestro_platform)

# Network time and the INI files.
kestro_fuzz_target(sntp_reply LIBS kestro_nettime)
kestro_fuzz_target(ini_reader LIBS kestro_agent kestro_platform)

# Hosting: the registration script parser and calls by name through the type information.
kestro_fuzz_target(registration_script LIBS kestro_registrar)
kestro_fuzz_target(invoke LIBS kestro_typeinfo kestro_agent)

# The class registry that activation reads.
kestro_fuzz_target(class_registry LIBS kestro_typeinfo kestro_platform)

# The server's HTTP API: the requests a peer sends on one connection.
kestro_fuzz_target(http_request SOURCES ${KESTRO_FUZZ_REPO}/server/transport/http_message.cpp
                   INCLUDES ${KESTRO_FUZZ_REPO}/server ${KESTRO_FUZZ_REPO}/common/include)

# The server's RADIUS port: any datagram, as parsed, its Message-Authenticator checked, its
# password revealed and a reply made of it.
kestro_fuzz_target(radius_packet LIBS OpenSSL::Crypto
                   SOURCES ${KESTRO_FUZZ_REPO}/server/protocol/radius_packet.cpp
                   INCLUDES ${KESTRO_FUZZ_REPO}/server ${KESTRO_FUZZ_REPO}/common/include)

# The audit lines the server reads back into its audit table, held to the JSON library's reading.
kestro_fuzz_target(audit_line SOURCES ${KESTRO_FUZZ_REPO}/server/verify/audit_read.cpp
                   INCLUDES ${KESTRO_FUZZ_REPO}/server ${KESTRO_FUZZ_REPO}/common/include)
