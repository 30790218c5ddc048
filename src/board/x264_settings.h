// The x264 settings of the PC encoder driver, shared with the benchmark that calls x264
// directly, so both code at the same settings.
#pragma once

extern "C" {
#include <stdint.h>
#include <x264.h>
}

constexpr int kX264MinQp = 1;   // 0 would switch x264 to lossless coding
constexpr int kX264MaxQp = 51;

// Baseline profile, one thread, no B frames, no scene cuts and no automatic intra frames
// (the unit decides every intra frame), every frame coded at the quantiser it brings.
// Returns false when x264 refuses the settings.
inline bool X264Settings_Apply(x264_param_t* xp, int width, int height, int fps)
{
    if (x264_param_default_preset(xp, "veryfast", "zerolatency") < 0) return false;
    xp->i_log_level = X264_LOG_ERROR;
    xp->i_threads = 1;
    xp->b_sliced_threads = 0;
    xp->i_width = width;
    xp->i_height = height;
    xp->i_csp = X264_CSP_I420;
    xp->i_fps_num = uint32_t(fps);
    xp->i_fps_den = 1;
    xp->i_keyint_max = X264_KEYINT_MAX_INFINITE;
    xp->i_scenecut_threshold = 0;
    xp->i_bframe = 0;
    // every frame comes with its quantiser (i_qpplus1), which x264 takes only in its
    // rate-factor mode; the rate factor itself is never used
    xp->rc.i_rc_method = X264_RC_CRF;
    xp->rc.f_rf_constant = 23;
    xp->rc.i_qp_min = kX264MinQp;
    xp->rc.i_qp_max = kX264MaxQp;
    xp->rc.i_vbv_max_bitrate = 0;
    xp->rc.i_vbv_buffer_size = 0;
    xp->rc.i_aq_mode = X264_AQ_NONE;
    xp->rc.b_mb_tree = 0;
    xp->rc.f_ip_factor = 1.0f;
    xp->b_repeat_headers = 1;
    xp->b_annexb = 1;
    return x264_param_apply_profile(xp, "baseline") >= 0;
}
