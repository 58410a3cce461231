#include "devicelist/device_columns.h"

const ColumnSpec kDeviceListColumns[device_column::kCount] = {
    {TextSection::Ctrl, 239, ColumnAlign::Centre, 58},    // row number
    {TextSection::String, 344, ColumnAlign::Centre, 100}, // online time
    {TextSection::Ctrl, 103, ColumnAlign::Centre, 140},   // MAC key
    {TextSection::Ctrl, 332, ColumnAlign::Left, 0},       // serial number
    {TextSection::Ctrl, 105, ColumnAlign::Right, 0},      // subnet mask
    {TextSection::Ctrl, 106, ColumnAlign::Right, 0},      // gateway
    {TextSection::Ctrl, 114, ColumnAlign::Right, 0},      // channels
    {TextSection::Ctrl, 119, ColumnAlign::Right, 0},      // status
    {TextSection::Ctrl, 268, ColumnAlign::Right, 0},      // HTTP port
    {TextSection::Ctrl, 271, ColumnAlign::Left, 0},       // P2P type
    {TextSection::Ctrl, 272, ColumnAlign::Left, 180},     // P2P UID
    {TextSection::Ctrl, 104, ColumnAlign::Right, 140},    // IP address
    {TextSection::Ctrl, 116, ColumnAlign::Right, 140},    // firmware version
    {TextSection::Ctrl, 102, ColumnAlign::Left, 0},       // device type
};

const ColumnSpec kWifiListColumns[2] = {
    {TextSection::String, 345, ColumnAlign::Centre, 138},
    {TextSection::String, 346, ColumnAlign::Centre, 60},
};
