# The Windows libraries behind the seam: the registry and the user name (advapi32), data
# protection (crypt32), sockets (ws2_32), automation strings and variants (oleaut32, ole32).
target_link_libraries(kestro_platform PUBLIC advapi32 crypt32 ws2_32 oleaut32 ole32 uuid)
