# The silent installation checks the installer's signature first.
target_link_libraries(window PUBLIC platform_trust)
