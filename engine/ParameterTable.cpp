/*
 * Holds the engine's parameters as one table of rows and makes the JUCE parameter objects from it.
 * A builder appends the rows, with helpers for the sets that modules share, and the finished table
 * is kept in a function-local static that does not change afterwards. Looking up an ID gives its
 * row number, and the layout is created by walking the rows in the same order. Row number and
 * layout position are therefore the same, and inserting a row moves all later ones.
 */
#include "ParameterTable.h"

#include <unordered_map>

namespace
{
// Collects rows in call order: sw, num and choice append one each, common five and tweaks six.
// Rows have the same shape whatever their kind, with an empty name list unless the kind is Choice.
struct TableBuilder
{
    std::vector<ParamSpec> rows;

    void sw(const std::string& id, const std::string& name, bool on = false)
    {
        rows.push_back({id, name, ParamKind::Switch, 0.0f, 1.0f, 1.0f, 1.0f, on ? 1.0f : 0.0f, {}});
    }

    // The numbers come in the order start, end, step, skew, default. A step of 0 leaves the value
    // continuous. A skew below 1 gives low values more of the control's travel, since
    // NormalisableRange maps position p to start + (end - start) * p^(1/skew): for 80 to 800 with
    // skew 0.5, the middle lands on 80 + 720 * 0.25 = 260.
    void num(const std::string& id, const std::string& name, float start, float end, float step, float skew,
             float def)
    {
        rows.push_back({id, name, ParamKind::Number, start, end, step, skew, def, {}});
    }

    // def is an index into names, counted from 0. The list must not be empty, or the range would
    // end at -1.
    void choice(const std::string& id, const std::string& name, std::vector<std::string> names, int def)
    {
        // Five names give the range 0 to 4. The size has to be read before the move below empties
        // the list.
        const auto last = (float)names.size() - 1.0f;
        rows.push_back({id, name, ParamKind::Choice, 0.0f, last, 1.0f, 1.0f, (float)def, std::move(names)});
    }

    // The five common parameters of a module. Modules 0 to 10 use a shorter word for the mix.
    void common(const std::string& prefix, const std::string& word, const std::string& mixWord,
                float defaultPos, float mixEnd = 1.0f)
    {
        // The prefix "cass" gives cass_on, cass_pos, cass_in, cass_out and cass_mix, in this order
        // and ahead of the module's own rows.
        sw(prefix + "_on", word + " On");
        // The default is the module index except for three modules: the echo buss shares 8 with
        // glue, and punch and vulf share 14 with squeeze. Position alone therefore does not settle
        // the order of modules.
        num(prefix + "_pos", word + " Position", 0.0f, 31.0f, 1.0f, 1.0f, defaultPos);
        num(prefix + "_in", word + " In dB", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f);
        num(prefix + "_out", word + " Out dB", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f);
        // In runPerSample's formula a mix of 1 is the processed signal alone, and a larger one
        // overshoots it: dry 0.2 and processed 0.3 at mix 3 give 0.2 + 3 * 0.1 = 0.5.
        num(prefix + "_mix", mixWord + " Mix", 0.0f, mixEnd, 0.0f, 1.0f, 1.0f);
    }

    void tweaks(const std::string& prefix, const std::string& word)
    {
        // Counts from 1, so "drv" yields drv_tw1 to drv_tw6. The default of 1 lies a little below
        // the middle of the linear range, 1.125.
        for (int n = 1; n <= 6; ++n)
            num(prefix + "_tw" + std::to_string(n), word + " Tweak " + std::to_string(n), 0.25f, 2.0f, 0.0f,
                1.0f, 1.0f);
    }
};

// The module blocks are not all in index order: filter follows texture, and punch and vulf follow
// squeeze. A module's index does not tell where its rows start, so find them by ID.
std::vector<ParamSpec> buildTable()
{
    TableBuilder b;

    // Cassette (0)
    b.common("cass", "Cassette", "Cass", 0);
    b.num("cass_amt", "Cass NR Amount", 0, 1, 0, 1, 0.5f);
    b.num("cass_bright", "Cass Brightness", 0, 1, 0, 1, 0.5f);
    // A Number row with step 1 takes whole values but becomes a float parameter without choice
    // names; the options listed in its label are only text.
    b.num("cass_type", "Cass Tape 0-3 (off/I/II/IV)", 0, 3, 1, 1, 1);
    b.num("cass_quality", "Cass Quality 0-3 (cheap/value/std/master)", 0, 3, 1, 1, 2);
    b.num("cass_age", "Cass Age", 0, 1, 0, 1, 0);

    // Leveler (1)
    b.common("lev", "Leveler", "Lev", 1);
    b.num("lev_xover", "Lev Xover Hz", 80, 800, 1, 0.5f, 300);
    b.num("lev_fold_lo", "Lev Fold Low", 0, 1.2f, 0, 1, 0.95f);
    b.num("lev_fold_hi", "Lev Fold High", 0, 1.2f, 0, 1, 0.78f);
    b.num("lev_pivot", "Lev Pivot dBFS", -45, -5, 0, 1, -23);
    b.num("lev_attack", "Lev Attack ms", 0.5f, 100, 0, 0.4f, 15);
    b.num("lev_release", "Lev Release ms", 20, 600, 0, 0.5f, 150);
    b.num("lev_boost", "Lev Max Boost dB", 0, 24, 0, 1, 20);
    b.num("lev_cut", "Lev Max Cut dB", 0, 12, 0, 1, 6);
    b.num("lev_lag", "Lev Gain Lag ms", 0, 5, 0, 1, 2);
    b.num("lev_tilt", "Lev Low Tilt dB", 0, 6, 0, 1, 3);

    // Boom (2)
    b.common("boom", "Boom", "Boom", 2);
    b.num("boom_freq", "Boom Freq Hz", 25, 150, 0, 1, 47.2f);
    b.num("boom_decay", "Boom Decay s", 0.03f, 1, 0, 0.5f, 0.25f);
    b.num("boom_amt", "Boom Amount", 0, 1, 0, 1, 0.5f);
    b.num("boom_xover", "Boom Xover Hz", 80, 400, 1, 0.5f, 180);
    b.sw("boom_solo", "Boom Solo");
    // Inserting or reordering names changes what a stored index means. Even a name added at the
    // end moves the normalised values: index 1 sits at 0.25 among five names but at 0.2 among six.
    b.choice("boom_type", "Boom Type", {"VOG", "Resonant", "Tight", "RBass", "RBass HP"}, 0);
    b.choice("boom_src", "Boom Source", {"Own", "Chain In"}, 0);
    b.num("boom_tune", "Boom Tune Hz", 30, 120, 0, 1, 96.14f);
    b.num("boom_air", "Boom Air", 0, 1, 0, 1, 0);

    // Harmonics (3)
    b.common("harm", "Harmonics", "Harm", 3);
    b.num("harm_drive", "Harm Drive dB", -12, 12, 0, 1, 0);
    b.num("harm_odd", "Harm Odd (h3)", 0, 1.2f, 0, 1, 0.6f);
    b.num("harm_even", "Harm Even (h2)", 0, 1.2f, 0, 1, 0.28f);
    b.num("harm_even_xo", "Harm Even Xover", 100, 800, 1, 0.5f, 300);
    b.num("harm_soft", "Harm Soft Knee", 0.5f, 3, 0, 1, 1.15f);

    // Knock (4): the only mix that runs to 3
    b.common("knock", "Knock", "Knock", 4, 3.0f);
    b.num("knock_freq", "Knock Fund Hz", 40, 130, 0, 1, 80);
    b.num("knock_h2", "Knock h2 Amt", 0, 2.5f, 0, 1, 1.4f);
    b.num("knock_h3", "Knock h3 Amt", 0, 2.5f, 0, 1, 0.6f);

    // Presence (5)
    b.common("pres", "Presence", "Pres", 5);
    b.num("pres_freq", "Pres Freq Hz", 500, 6000, 1, 0.5f, 1800);
    b.num("pres_gain", "Pres Gain dB", 0, 8, 0, 1, 1.5f);
    b.num("pres_q", "Pres Q", 0.3f, 2, 0, 1, 0.7f);

    // Tone (6)
    b.common("tone", "Tone", "Tone", 6);
    b.num("tone_ls_f", "Low Shelf Hz", 30, 150, 0, 1, 45);
    b.num("tone_ls_g", "Low Shelf dB", -8, 8, 0, 1, 2);
    b.num("tone_pk1_f", "Peak1 Hz", 80, 350, 0, 1, 120);
    b.num("tone_pk1_g", "Peak1 dB", -8, 8, 0, 1, 2);
    b.num("tone_pk2_f", "Peak2 Hz", 350, 2500, 1, 0.5f, 800);
    b.num("tone_pk2_g", "Peak2 dB", -8, 8, 0, 1, -3);
    b.num("tone_hs_f", "High Shelf Hz", 3000, 16000, 1, 0.5f, 8000);
    b.num("tone_hs_g", "High Shelf dB", -8, 8, 0, 1, 0);

    // Tape (7)
    b.common("tape", "Tape", "Tape", 7);
    b.num("tape_model", "Tape Model 0-5", 0, 5, 1, 1, 0);
    b.num("tape_amt", "Tape Amount", 0, 2, 0, 1, 1);
    b.num("tape_drive", "Tape Drive dB", -12, 18, 0, 1, 0);
    b.num("tape_sag", "Tape Sag", 0, 1, 0, 1, 0.5f);
    b.num("tape_ride", "Tape Bump Ride", 0, 1, 0, 1, 0);
    b.num("tape_grit", "Tape Grit", 0, 1, 0, 1, 0.5f);
    b.num("tape_erase", "Tape Erase", 0, 1, 0, 1, 0.5f);

    // Glue (8)
    b.common("glue", "Glue", "Glue", 8);
    b.num("glue_amt", "Glue Sat", 0, 1, 0, 1, 0.2f);

    // Finisher (9)
    b.common("fin", "Finisher", "Fin", 9);
    b.num("fin_drive", "Fin Drive dB", 0, 30, 0, 1, 12);
    b.num("fin_knee", "Fin Knee (0=soft 1=hard)", 0, 1, 0, 1, 0.35f);
    b.num("fin_trim", "Fin Trim dB", -30, 6, 0, 1, -9);

    // Echo buss (10)
    b.common("buss", "EchoBuss", "EchoBuss", 8);
    b.num("buss_width", "EchoBuss Width dB", 0, 12, 0, 1, 4.79f);
    b.num("buss_comp", "EchoBuss Comp", 0, 2, 0, 1, 1);
    b.num("buss_clip", "EchoBuss Clip", 0, 1, 0, 1, 1);
    b.num("buss_tone", "EchoBuss Tone", 0, 1, 0, 1, 1);

    // Color (11)
    b.common("col", "Color", "Color", 11);
    b.choice("col_type", "Color Type", {"Console", "Grit", "Neve"}, 1);
    b.num("col_amt", "Color Amount", 0, 1, 0, 1, 1);

    // Drive (12)
    b.common("drv", "Drive", "Drive", 12);
    // "Zener THD" and "Decap E" also appear behind "drv:" in the keys of specialTypeBit, which
    // compares exactly, so keep the spellings alike.
    b.choice("drv_type", "Drive Type",
             {"Tape", "2-Inch", "30 IPS", "Transistor", "Transformer", "Iron", "V72", "Ratty", "Grumpy",
              "Inflate", "Zener THD", "Decap E"},
             0);
    b.num("drv_amt", "Drive Amount", 0, 1, 0, 1, 0.2504f);
    b.num("drv_cal", "Drive Calibrate %", -5, 5, 0, 1, 0);
    b.num("drv_tone", "Drive Tone", 0, 1, 0, 1, 0.5f);
    b.tweaks("drv", "Drive");

    // Texture (13)
    b.common("tex", "Texture", "Texture", 13);
    b.num("tex_crush", "Texture Sample", 0, 1, 0, 1, 0);
    b.num("tex_vintage", "Texture Vintage", 1, 2, 0, 1, 1.867f);

    // Filter (20): its block follows the texture
    b.common("flt", "Filter", "Filter", 20);
    // Skew 0.35 puts the middle of the travel near 3.6 kHz, as 0.5^(1/0.35) is about 0.138 and
    // 1000 + 19000 * 0.138 is about 3620.
    b.num("flt_hz", "Filter Hz", 1000, 20000, 0, 0.35f, 10296);
    b.sw("flt_follow", "Filter Follow Texture", true);

    // Squeeze (14)
    b.common("sq", "Squeeze", "Squeeze", 14);
    // Default 4 is "Spectra". The last four names, from "DMG" on, are in specialTypeBit's keys
    // behind "sq:" and need the same spelling there.
    b.choice("sq_type", "Squeeze Type",
             {"Smooth", "Pump", "FET 76", "Devil", "Spectra", "Omni", "Gulp", "DMG", "Omnipressor",
              "CLA-76 Blue", "76D"},
             4);
    b.num("sq_amt", "Squeeze Amount", 0, 1, 0, 1, 0.5104f);
    b.tweaks("sq", "Squeeze");
    b.choice("sq_look", "Squeeze Lookahead", {"Off", "1 ms", "4 ms"}, 2);
    b.choice("sq_ptype", "Squeeze Punch Type", {"Clean", "Choke"}, 0);
    b.num("sq_punch", "Squeeze Punch", 0, 1, 0, 1, 0.7619f);
    b.num("sq_punch2", "Squeeze Choke Depth", 0, 1, 0, 1, 0.5f);
    b.num("sq_thr", "Squeeze Threshold dB", -60, 0, 0, 1, -31.4f);
    b.num("sq_ratio", "Squeeze Ratio", 1, 20, 0, 0.5f, 5.44f);
    b.num("sq_atk", "Squeeze Attack ms", 0, 200, 0, 0.3f, 0);
    b.num("sq_rel", "Squeeze Release ms", 5, 2000, 0, 0.3f, 214);
    b.num("sq_knee", "Squeeze Knee dB", 0, 12, 0, 1, 0);
    b.num("sq_schpf", "Squeeze SC HPF Hz", 10, 1000, 0, 0.29f, 70);
    b.num("sq_rms", "Squeeze RMS ms", 0, 1000, 0, 0.3f, 0);
    b.num("sq_om_thr", "Squeeze Omni Threshold dB", -61.8f, -4, 0, 1, -35);
    // The ratios are unevenly spaced, so an index has to be looked up and cannot be computed: 14
    // is "2:1", 15 is "3:1" and the default 16 is "4:1".
    b.choice("sq_om_func", "Squeeze Omni Function",
             {"1:1",    "1.05:1", "1.1:1",  "1.15:1", "1.2:1", "1.25:1", "1.3:1",
              "1.35:1", "1.4:1",  "1.45:1", "1.5:1",  "1.6:1", "1.7:1",  "1.9:1",
              "2:1",    "3:1",    "4:1",    "6:1",    "8:1",   "10:1",   "inf:1"},
             16);
    b.num("sq_om_atk", "Squeeze Omni Attack ms", 0.08f, 100, 0, 0.3f, 0.1835f);
    b.num("sq_om_rel", "Squeeze Omni Release ms", 0.97f, 287, 0, 0.3f, 16.94f);
    b.num("sq_om_atten", "Squeeze Omni Atten Limit dB", 0, 28.9f, 0, 1, 28.9f);
    b.num("sq_om_gain", "Squeeze Omni Gain Limit dB", 0, 28.9f, 0, 1, 28.9f);
    b.sw("sq_om_bass", "Squeeze Omni Bass");
    b.num("sq_om_in", "Squeeze Omni Input dB", -60, 12, 0, 1, 0);
    b.choice("sq_om_inlvl", "Squeeze Omni In Level", {"0 dB", "-10 dB", "-20 dB", "-30 dB"}, 0);
    b.num("sq_om_out", "Squeeze Omni Output dB", -60, 12, 0, 1, 0);
    b.choice("sq_om_outlvl", "Squeeze Omni Out Level", {"0 dB", "+10 dB", "+20 dB", "+24 dB"}, 0);
    b.choice("sq_cla_ratio", "Squeeze CLA Ratio", {"4:1", "All"}, 0);
    b.num("sq_cla_in", "Squeeze CLA Input", 0, 60, 0, 1, 24);
    b.num("sq_cla_out", "Squeeze CLA Output", 0, 60, 0, 1, 30);
    // A window of 20 dB with the default exactly in its middle.
    b.num("sq_76_thr", "Squeeze 76D Thresh dB", -38.0789f, -18.0789f, 0, 1, -28.0789f);
    b.choice("sq_76_ratio", "Squeeze 76D Ratio", {"4:1", "8:1", "12:1", "20:1"}, 0);
    b.num("sq_76_atk", "Squeeze 76D Attack", 0, 1, 0, 1, 0.6894843f);
    b.num("sq_76_rel", "Squeeze 76D Release", 0, 1, 0, 1, 0.5613513f);
    b.num("sq_76_mkp", "Squeeze 76D Makeup dB", 0, 40, 0, 1, 13.226035f);
    b.num("sq_76_q", "Squeeze 76D Q Bias %", -5, 0, 0, 1, -1.6861334f);

    // Punch (21)
    b.common("pun", "Punch", "Punch", 14);
    b.num("pun_attack", "Punch Attack %", -100, 100, 0, 1, 0);
    b.num("pun_sustain", "Punch Sustain %", -100, 100, 0, 1, 0);
    b.num("pun_clip", "Punch Soft Clip", 0, 1, 0, 1, 1);

    // Vulf (22)
    b.common("vulf", "Vulf", "Vulf", 14);
    // Snaps to hundredths, unlike vulf_ref below: 0.327 becomes 0.33.
    b.num("vulf_comp", "Vulf Compression", 0, 1, 0.01f, 1, 0.32f);
    b.num("vulf_ref", "Vulf Ref Level", 0, 1, 0, 1, 0.75f);

    // Width (15)
    b.common("wid", "Width", "Width", 15);
    b.choice("wid_mode", "Width Mode", {"Sixties", "Tails"}, 0);
    b.num("wid_amt", "Width Amount", 0, 2, 0, 1, 2);
    b.num("wid_mono", "Width Bass Mono", 0, 1, 0, 1, 1);

    // Spring (16)
    b.common("spr", "Spring", "Spring", 16);
    b.choice("spr_tank", "Spring Tank", {"BX20", "Fisher", "Furman", "636"}, 0);
    b.num("spr_amt", "Spring Amount", 0, 1, 0, 1, 1);
    b.num("spr_decay", "Spring Decay", 0.3f, 2.2f, 0, 1, 1);
    b.num("spr_tone", "Spring Tone", -1, 1, 0, 1, 0);
    b.num("spr_body", "Spring Body", 0, 2, 0, 1, 1);
    b.num("spr_drip", "Spring Drip", 0, 2, 0, 1, 1);

    // Dust (17)
    b.common("dust", "Dust", "Dust", 17);
    b.num("dust_amt", "Dust Amount", 0, 1, 0, 1, 0.1452f);

    // Kessom EQ (18)
    b.common("keq", "Kessom EQ", "Kessom EQ", 18);
    b.choice("keq_model", "Kessom EQ Model", {"Kessomer", "Spectre"}, 0);
    b.choice("keq_voice", "Kessom EQ Voice", {"Tube", "Tape", "Solid"}, 1);
    b.num("keq_low", "Kessom EQ Low dB", -12, 12, 0, 1, 4.053f);
    b.num("keq_mid", "Kessom EQ Mid dB", -12, 12, 0, 1, 0);
    b.num("keq_high", "Kessom EQ High dB", -12, 12, 0, 1, 6.358f);
    {
        // Spectre bands, generated in three passes: gains, frequencies, widths.
        const char* bands[] = {"ls", "p1", "p2", "p3", "hs"};
        // The four arrays run in parallel: entry i of each belongs to the same band.
        const char* labels[] = {"LS", "P1", "P2", "P3", "HS"};
        // The outer two defaults equal those of keq_low and keq_high. Unlike those, these gains
        // start at 0 and cannot cut.
        const float gains[] = {4.053f, 0.0f, 0.0f, 0.0f, 6.358f};
        const float freqs[] = {200.0f, 164.0f, 632.0f, 2460.0f, 4500.0f};
        // Separate loops keep each kind of value together, so a band's frequency is five rows
        // after its gain and its width ten rows after. Merging the loops would change these row
        // numbers.
        for (int i = 0; i < 5; ++i)
            b.num(std::string("keq_sp_") + bands[i] + "_db", std::string("Kessom EQ ") + labels[i] + " dB", 0,
                  12, 0, 1, gains[i]);
        // Skew 0.199 makes the travel nearly logarithmic: the middle is about 634 Hz, close to
        // 632, the geometric mean of 20 and 20000.
        for (int i = 0; i < 5; ++i)
            b.num(std::string("keq_sp_") + bands[i] + "_hz", std::string("Kessom EQ ") + labels[i] + " Hz",
                  20, 20000, 0, 0.199f, freqs[i]);
        // Skew 0.289 likewise puts the middle close to 1, the geometric mean of 0.1 and 10.
        for (int i = 0; i < 5; ++i)
            b.num(std::string("keq_sp_") + bands[i] + "_q", std::string("Kessom EQ ") + labels[i] + " Q",
                  0.1f, 10, 0, 0.289f, 0.707f);
    }

    // Clip (19)
    b.common("clip", "Clip", "Clip", 19);
    b.choice("clip_type", "Clip Type", {"VCME", "Gold", "V72", "Iron", "Tape"}, 1);
    b.num("clip_depth", "Clip Depth", 0, 1, 0, 1, 1);

    // Globals
    b.num("in_gain", "Input dB", -24, 24, 0, 1, 0);
    b.num("out_gain", "Output dB", -24, 24, 0, 1, 0);
    b.num("mix", "Mix", 0, 1, 0, 1, 1);
    b.num("intensity", "Intensity", 0, 1, 0, 1, 1);
    b.sw("int_match", "Level Match");
    b.sw("global_bypass", "Bypass");

    // Adding or removing a row means changing numEngineParameters too; jassert reports a mismatch
    // in debug builds.
    jassert((int)b.rows.size() == numEngineParameters);
    // A member of a local object is not moved implicitly on return, so without std::move all rows
    // would be copied.
    return std::move(b.rows);
}
} // namespace

const std::vector<ParamSpec>& engineParameterTable()
{
    // Built on the first call, which C++ makes thread-safe for a local static. The returned
    // reference stays valid until the program exits.
    static const std::vector<ParamSpec> table = buildTable();
    return table;
}

int engineParameterIndex(const juce::String& id)
{
    // Filling the map calls engineParameterTable, which builds the rows if needed, so either
    // function may be called first.
    static const auto index = []
    {
        std::unordered_map<std::string, int> m;
        const auto& t = engineParameterTable();
        // emplace keeps an existing entry, so a repeated ID would resolve to its earliest row.
        for (int i = 0; i < (int)t.size(); ++i)
            m.emplace(t[(size_t)i].id, i);
        return m;
    }();

    const auto it = index.find(id.toStdString());
    return it == index.end() ? -1 : it->second;
}

// Each call creates new parameter objects, held by the returned list through unique pointers.
ParameterList createParameterLayout()
{
    ParameterList layout;

    for (const auto& p : engineParameterTable())
    {
        const juce::ParameterID pid{juce::String(p.id), 0};
        const juce::String name(p.name);

        switch (p.kind)
        {
        case ParamKind::Switch:
            // Only the default is taken from the row, as a bool parameter has its own fixed range.
            layout.push_back(std::make_unique<juce::AudioParameterBool>(pid, name, p.defaultValue > 0.5f));
            break;
        case ParamKind::Number:
            // This is the one kind that passes on the row's range, step and skew.
            layout.push_back(std::make_unique<juce::AudioParameterFloat>(
                pid, name, juce::NormalisableRange<float>(p.start, p.end, p.step, p.skew), p.defaultValue));
            break;
        case ParamKind::Choice:
        {
            juce::StringArray names;
            for (const auto& c : p.choices)
                names.add(juce::String(c));
            // The parameter derives its range from the number of names, which agrees with the 0 to
            // size - 1 stored in the row. The cast turns the default back into an index, such as
            // 4.0 into 4.
            layout.push_back(
                std::make_unique<juce::AudioParameterChoice>(pid, name, names, (int)p.defaultValue));
            break;
        }
        }
    }

    return layout;
}
