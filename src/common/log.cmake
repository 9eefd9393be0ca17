# The rolling log stands on log4cpp.
pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
target_link_libraries(common PUBLIC PkgConfig::LOG4CPP)
