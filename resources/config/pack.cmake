# The configuration zip (RCDATA 105): its entries in the archive order the downloader's
# extraction relies on, each folder before the files inside it (paths sorted without
# regard to letter case). Sets NORVANE_CONFIG_ZIP to the packed file.
set(NORVANE_CONFIG_DIR ${CMAKE_SOURCE_DIR}/resources/config CACHE PATH
    "Folder of the configuration files packed into the downloader (for instance one with other URL hosts)")
set(NORVANE_CONFIG_ZIP ${CMAKE_CURRENT_BINARY_DIR}/config.zip)
set(_nv_config_entries "")
foreach(lang IN ITEMS Chinese ChineseTW Dutch English French German Italian Japanese Korean)
  list(APPEND _nv_config_entries ${lang}/ ${lang}/text.ini ${lang}/UrlInfo.ini)
endforeach()
list(APPEND _nv_config_entries
  language.ini
  Portuguese/ Portuguese/text.ini Portuguese/UrlInfo.ini
  productInfo.ini
  Spanish/ Spanish/text.ini Spanish/UrlInfo.ini)
norvane_pack_zip(${NORVANE_CONFIG_ZIP} ${NORVANE_CONFIG_DIR} ${_nv_config_entries})
