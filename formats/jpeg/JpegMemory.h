// What a libjpeg decode will take, known from the photo's header before it starts, and the count
// of its scans while it runs. Shared by the judgement (PhotoJudge.cpp) and the full-size decode
// (JpegCodec.cpp).
#pragma once

#include "formats/jpeg/PhotoJudge.h"

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace vellimar::jpeg {

// Pools, tables and the decoder's own state besides its buffers.
constexpr std::uint64_t CodecOverhead = std::uint64_t{1} << 20;

// The memory libjpeg takes to decode the photo whose header `cinfo` has read, at the output size
// jpeg_calc_output_dimensions gave: every coefficient of every component where the photo has
// several scans (each block 64 coefficients of 2 bytes), else a few block rows of each component;
// then the rows of the output size it converts. The picture the caller fills is not counted.
inline std::uint64_t CodecNeed(const jpeg_decompress_struct& cinfo)
{
    const bool multiScan = jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo)) != 0;
    std::uint64_t need = CodecOverhead;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        const std::uint64_t h = static_cast<std::uint64_t>(comp.h_samp_factor > 0 ? comp.h_samp_factor : 1);
        const std::uint64_t v = static_cast<std::uint64_t>(comp.v_samp_factor > 0 ? comp.v_samp_factor : 1);
        const std::uint64_t wide = (comp.width_in_blocks + h - 1) / h * h;
        const std::uint64_t rows = multiScan ? (comp.height_in_blocks + v - 1) / v * v : 3 * v;
        need += wide * rows * DCTSIZE2 * sizeof(JCOEF);
    }
    need += std::uint64_t{cinfo.output_width} * 4 * 3 * 16;
    return need;
}

// Counts a decode's scans: past MaxJpegScans the decode ends with the codec's error exit and
// `Reached` set.
struct ScanCounter {
    jpeg_progress_mgr pub{};
    bool Reached = false;

    void Attach(jpeg_decompress_struct& cinfo)
    {
        pub.progress_monitor = &ScanCounter::Monitor;
        cinfo.progress = &pub;
    }

    static void Monitor(j_common_ptr common)
    {
        if (!common->is_decompressor)
            return;
        auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
        if (cinfo->input_scan_number <= MaxJpegScans)
            return;
        reinterpret_cast<ScanCounter*>(common->progress)->Reached = true;
        ERREXIT(common, JERR_NOT_COMPILED);
    }
};

} // namespace vellimar::jpeg
