# The banner carousel: MD5 of the banner files through OpenSSL, the carousel reply's records.
target_link_libraries(window PRIVATE OpenSSL::Crypto json)
