# The UID QR code: the symbol, its pixel images and the BMP file (headless, shared with
# sorbeckctl), their Qt images and PNG files, and the QR code window.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)

add_library(sorbeck_qr STATIC ${CMAKE_CURRENT_LIST_DIR}/qr_symbol.cpp ${CMAKE_CURRENT_LIST_DIR}/unity_bmp.cpp)
sorbeck_folder_includes(sorbeck_qr)
target_link_libraries(sorbeck_qr PRIVATE PkgConfig::QRENCODE sorbeck_platform)
target_link_libraries(sorbeck_qr PRIVATE sorbeck_build_settings)

# QImage and Qt's image writer need Qt Gui, which the headless builds may lack.
find_package(Qt6 QUIET COMPONENTS Gui)
if(TARGET Qt6::Gui)
  add_library(sorbeck_qr_image STATIC ${CMAKE_CURRENT_LIST_DIR}/qr_image.cpp)
  target_link_libraries(sorbeck_qr_image PUBLIC sorbeck_qr Qt6::Gui)
  target_link_libraries(sorbeck_qr_image PRIVATE sorbeck_build_settings)
endif()

if(SORBECK_GUI)
  add_library(sorbeck_qrcode_dlg STATIC ${CMAKE_CURRENT_LIST_DIR}/qrcode_dlg.cpp)
  target_link_libraries(sorbeck_qrcode_dlg PUBLIC sorbeck_qr_image sorbeck_core sorbeck_platform
                                                  Qt6::Widgets)
  target_link_libraries(sorbeck_qrcode_dlg PRIVATE sorbeck_core_gui sorbeck_build_settings)
endif()
