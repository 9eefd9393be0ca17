# Settings a maker sets per product build. They reach the code through the
# generated header norvane/BuildSettings.h (target norvane_settings).
set(NORVANE_FILE_VERSION "1.0.0.1" CACHE STRING "File version of the downloader (four numbers)")
set(NORVANE_FILE_DESCRIPTION "Norvane Downloader" CACHE STRING "FileDescription of the version block; names the single-instance lock")
set(NORVANE_PRODUCT_NAME "Norvane Downloader" CACHE STRING "ProductName of the version block")
set(NORVANE_CAROUSEL_URL_PREFIX "https://api.norvane.com/downloader/carousel?" CACHE STRING
    "Carousel endpoint: HTTPS scheme, the maker's API host and /downloader/carousel?")
set(NORVANE_GA_HOST "www.google-analytics.com" CACHE STRING "Measurement Protocol collection host (host[:port])")
set(NORVANE_GA_MEASUREMENT_ID "G-NORVANE00" CACHE STRING "Measurement Protocol measurement id")
set(NORVANE_GA_API_SECRET "" CACHE STRING "Measurement Protocol API secret (never logged)")
set(NORVANE_TRUST_BUNDLE "" CACHE STRING "PEM bundle of roots trusted for installer signatures (empty: the system roots)")

if(NORVANE_TRUST_BUNDLE STREQUAL "")
  message(NOTICE "NORVANE_TRUST_BUNDLE is empty: no signer roots are set, so the downloader "
    "runs an installer signed by any code-signing certificate that chains to a root the "
    "system trusts. A maker's release build names its own roots here.")
endif()

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _nv_ver "${NORVANE_FILE_VERSION}")
if(NOT _nv_ver)
  message(FATAL_ERROR "NORVANE_FILE_VERSION must be four dot-separated numbers, got '${NORVANE_FILE_VERSION}'")
endif()

set(NORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${NORVANE_GENERATED_DIR}/norvane/BuildSettings.h @ONLY)
add_library(norvane_settings INTERFACE)
target_include_directories(norvane_settings INTERFACE ${NORVANE_GENERATED_DIR})
