# The MSI checks' own program (tests/windows/run-msi-tests.sh runs it against the installed
# token): a C host creating KestroAgent.OTPLib by ProgID.
add_executable(kestro-progid-client ${CMAKE_CURRENT_LIST_DIR}/progid_client.c)
target_link_libraries(kestro-progid-client PRIVATE ole32 oleaut32 uuid)
target_link_options(kestro-progid-client PRIVATE -municode)
