# The skin zip ("ZIPRES" 104): the window files first, then the images, in name order.
# Sets NORVANE_SKIN_ZIP, and NORVANE_ICON_FILE (icon 101) and NORVANE_DOMAIN_FILE
# (RCDATA 106: the domain line, CR LF included).
set(NORVANE_SKIN_DIR ${CMAKE_SOURCE_DIR}/resources/skin)
set(NORVANE_SKIN_ZIP ${CMAKE_CURRENT_BINARY_DIR}/skin.zip)
set(NORVANE_ICON_FILE ${NORVANE_SKIN_DIR}/icon.png)
set(NORVANE_DOMAIN_FILE ${CMAKE_SOURCE_DIR}/resources/domain.txt)
file(GLOB _nv_skin_images RELATIVE ${NORVANE_SKIN_DIR} CONFIGURE_DEPENDS ${NORVANE_SKIN_DIR}/img/*.png)
list(SORT _nv_skin_images)
norvane_pack_zip(${NORVANE_SKIN_ZIP} ${NORVANE_SKIN_DIR}
  duilib.xml duilib_rtl.xml home.xml banner.xml img/ ${_nv_skin_images})
