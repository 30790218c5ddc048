/*
 * Converts a vpe_transform_t to and from its little-endian block by walking one table of member
 * pointers. Pack and Unpack share that table, so its order alone fixes the layout, whatever the
 * struct's own member order.
 */
#include "board/vpe_drv.h"

#include <cstring>

#include "app/byte_order.h"

namespace {

// the record's words in their order on the board
constexpr uint32_t vpe_transform_t::*kFields[] = {
    &vpe_transform_t::src_addrPacY,   &vpe_transform_t::src_addrU,        &vpe_transform_t::src_addrV,
    &vpe_transform_t::src_format,     &vpe_transform_t::src_width,        &vpe_transform_t::src_height,
    &vpe_transform_t::src_leftoffset, &vpe_transform_t::src_rightoffset,  &vpe_transform_t::dest_addrPac,
    &vpe_transform_t::dest_format,    &vpe_transform_t::dest_width,       &vpe_transform_t::dest_height,
    &vpe_transform_t::dest_leftoffset, &vpe_transform_t::dest_rightoffset, &vpe_transform_t::algorithm,
    &vpe_transform_t::rotation,
};

}  // namespace

int VpeTransform_Pack(const vpe_transform_t& t, uint8_t* b, size_t room)
{
    if (!b || room < VPE_TRANSFORM_LEN) return -1;
    memset(b, 0, VPE_TRANSFORM_LEN);
    size_t off = 0;
    // The nth entry lands at 4 * n counting from 0: dest_addrPac, entry 8, is at 32. Inserting an
    // entry shifts every later word.
    for (auto f : kFields) {
        PutLe32(b + off, t.*f);
        off += 4;
    }
    return int(VPE_TRANSFORM_LEN);
}

// Returns the record length on success, not 0 as the videodev unpackers do, so callers should test
// for a negative result.
int VpeTransform_Unpack(const uint8_t* b, size_t len, vpe_transform_t* t)
{
    if (!b || !t || len < VPE_TRANSFORM_LEN) return -1;
    size_t off = 0;
    for (auto f : kFields) {
        t->*f = GetLe32(b + off);
        off += 4;
    }
    return int(VPE_TRANSFORM_LEN);
}
