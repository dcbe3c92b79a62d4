// SPDX-License-Identifier: Apache-2.0
#include "tools/sample_events.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/utc_time.hpp"

namespace tidewhirl::samples {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Randomness: xoshiro256** seeded through splitmix64. Only integer arithmetic,
// so a seed gives the same events on every platform and standard library.

class Rng {
public:
    // splitmix() advances `seed` through its reference, so the four words come from different
    // inputs. At most one can be zero, which matters because this generator would stay at zero
    // forever from an all-zero state.
    explicit Rng(std::uint64_t seed) {
        for (auto& word : s_) word = splitmix(seed);
    }

    std::uint64_t next() noexcept {
        // The result comes from the old s_[1], and `t` saves it shifted before the lines below
        // overwrite it. The exclusive-ors depend on each other's results, so their order is part
        // of the algorithm.
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); the modulo bias is irrelevant for sample data.
    std::size_t below(std::size_t n) noexcept { return static_cast<std::size_t>(next() % n); }
    // Both ends are included: between(2, 4) gives 2, 3 or 4. `lo` must not exceed `hi`, or the
    // unsigned subtraction wraps.
    std::size_t between(std::size_t lo, std::size_t hi) noexcept { return lo + below(hi - lo + 1); }
    // 0 is never true and 100 is always true, but a number is drawn either way.
    bool chance(unsigned percent) noexcept { return below(100) < percent; }

    // Skewed towards 0: a few items are picked far more often than the rest.
    std::size_t skewed(std::size_t n) noexcept { return below(n) * below(n) / n; }

    // Entries have equal odds, so a table gives an item more weight by listing it more than once.
    // The reference points into the table.
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& items) noexcept {
        return items[below(N)];
    }

private:
    // `k` must lie from 1 to 63, since a shift by 64 is undefined; the callers use 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    // Moves `x` on by a fixed odd step and returns a scrambled copy, so repeated calls on one
    // variable give a sequence.
    static std::uint64_t splitmix(std::uint64_t& x) noexcept {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::array<std::uint64_t, 4> s_{};
};

// ---------------------------------------------------------------------------
// Canonical JSON writer: compact, escapes exactly as the event encoder does.
// Callers write object members in byte-wise key order.

class JsonWriter {
public:
    // Keeps a reference, so the string must outlive the writer. Nothing checks nesting or key
    // order; a caller that gets them wrong produces bad JSON without an error.
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The name is written unescaped, so it must be plain text. Clearing the flag keeps the value
    // that follows from getting a comma between the colon and itself.
    void key(std::string_view name) {
        separate();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        comma_ = false;
    }

    // Used for values and array elements alike. The comma before an item is decided here, and the
    // flag left behind makes the next item write its own.
    void string(std::string_view text) {
        separate();
        append_quoted(text);
        comma_ = true;
    }

    void integer(std::int64_t value) {
        separate();
        append_integer(value);
        comma_ = true;
    }

    void boolean(bool value) {
        separate();
        out_ += value ? "true"sv : "false"sv;
        comma_ = true;
    }

    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }

    void member_int(std::string_view name, std::int64_t value) {
        key(name);
        integer(value);
    }

    // Starts a string value whose content the caller appends raw, for text
    // that is known to need no escaping (identifiers, timestamps).
    std::string& begin_raw_string() {
        // Handles the comma and the opening quote. Until end_raw_string() is called the caller may
        // only append to the returned string and must not use the writer.
        separate();
        out_ += '"';
        return out_;
    }
    void end_raw_string() {
        out_ += '"';
        comma_ = true;
    }

    void append_quoted(std::string_view text) {
        out_ += '"';
        json::append_escaped(out_, text);
        out_ += '"';
    }

    void append_integer(std::int64_t value) {
        // Filled from the least significant digit and then read backwards; 24 places are more than
        // the 19 digits a 64-bit value can have.
        std::array<char, 24> digits{};
        std::size_t n = 0;
        const bool negative = value < 0;
        // Negates in unsigned arithmetic, where the smallest int64 has a valid magnitude of 2^63;
        // a plain minus would overflow. For -5 the complement is 4, and adding 1 gives 5.
        auto magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
        // The test comes last so that 0 still produces one digit.
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) out_ += '-';
        while (n > 0) out_ += digits[--n];
    }

private:
    // An object or array can itself be an array element, so it needs the same comma check as a
    // plain value.
    void open(char bracket) {
        separate();
        out_ += bracket;
        comma_ = false;
    }
    // Sets the flag even after an empty container, because the container is an item of its parent
    // and the next sibling needs a comma.
    void close(char bracket) {
        out_ += bracket;
        comma_ = true;
    }
    // Commas go before items, never after them, so no trailing comma has to be removed. In
    // {"a":1,"b":2} the flag is false after the brace and true after 1, and key("b") writes the
    // comma.
    void separate() {
        if (comma_) out_ += ',';
    }

    std::string& out_;
    // One flag is enough for any depth: opening a container always leaves it false and closing one
    // always leaves it true.
    bool comma_ = false;
};

// ---------------------------------------------------------------------------
// Identifiers.

constexpr auto BASE32 = "abcdefghijklmnopqrstuvwxyz234567"sv;
// Sort-friendly alphabet: record keys made from timestamps sort by time.
constexpr auto SORTABLE32 = "234567abcdefghijklmnopqrstuvwxyz"sv;

constexpr std::size_t DID_ID_CHARS = 24;
constexpr std::size_t CID_CHARS = 52;
// 13 characters of 5 bits hold 65 bits, enough for a 64-bit value.
constexpr std::size_t TID_CHARS = 13;

// Takes 5 bits per character, so one 64-bit draw serves 12 characters and its last 4 bits are
// dropped. An identifier of 24 characters costs 2 draws and one of 52 costs 5.
void append_random_base32(Rng& rng, std::string& out, std::size_t count) {
    std::uint64_t bits = 0;
    // Starting at 0 forces a draw before the first character.
    int left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (left < 5) {
            bits = rng.next();
            left = 64;
        }
        out += BASE32[bits & 31];
        bits >>= 5;
        left -= 5;
    }
}

// A 13-character, time-ordered key: 53 bits of microseconds and a 10-bit
// clock id, most significant first.
void append_tid(std::string& out, std::int64_t time_us, std::uint64_t clock_id) {
    // With the time in the high bits, keys compare by time first, and the clock id matters only
    // between equal times. The mask keeps a full random number, as the callers pass, from spilling
    // into the time.
    const std::uint64_t value = (static_cast<std::uint64_t>(time_us) << 10) | (clock_id & 0x3ff);
    // Starts with the top 5 bits. The alphabet is in ASCII order, so comparing the strings gives
    // the same order as comparing the numbers. A time in mid-2024 has 1 in the top group, so its
    // key begins with '3'.
    for (int i = static_cast<int>(TID_CHARS) - 1; i >= 0; --i) out += SORTABLE32[(value >> (5 * i)) & 31];
}

std::string make_tid(std::int64_t time_us, std::uint64_t clock_id) {
    std::string tid;
    tid.reserve(TID_CHARS);
    append_tid(tid, time_us, clock_id);
    return tid;
}

// The characters are random and not computed from any record, so a reader cannot verify a record
// against its hash.
std::string make_cid(Rng& rng) {
    std::string cid;
    cid.reserve(2 + CID_CHARS);
    cid += "h1"sv;
    append_random_base32(rng, cid, CID_CHARS);
    return cid;
}

std::string make_uri(std::string_view did, std::string_view collection, std::string_view rkey) {
    std::string uri;
    // 5 bytes for the scheme and 2 for the slashes.
    uri.reserve(5 + did.size() + collection.size() + rkey.size() + 2);
    uri += "tw://"sv;
    uri += did;
    uri += '/';
    uri += collection;
    uri += '/';
    uri += rkey;
    return uri;
}

// RFC 3339 UTC timestamp with milliseconds, or microseconds when asked.
void append_timestamp(std::string& out, std::int64_t time_us, bool micros) {
    // Splitting by division and remainder works for times from 1970 on; an earlier time would give
    // a negative fraction.
    const std::int64_t seconds = time_us / 1'000'000;
    std::int64_t fraction = time_us % 1'000'000;
    // Sample times lie near the present, well inside the years the form holds.
    std::array<char, utc_seconds_chars> date_time{};
    write_utc_seconds(std::chrono::sys_seconds(std::chrono::seconds(seconds)), date_time.data());
    out.append(date_time.data(), date_time.size());
    out += '.';
    const int width = micros ? 6 : 3;
    // Cuts off rather than rounds: a fraction of 123456 microseconds becomes 123 milliseconds.
    if (!micros) fraction /= 1000;
    std::array<char, 6> digits{};
    // Padded with zeros to the full width, because 7 milliseconds must read ".007" and not ".7".
    out.append(digits.data(), write_padded_decimal(static_cast<std::uint64_t>(fraction), width, digits.data()));
    out += 'Z';
}

std::string make_timestamp(std::int64_t time_us) {
    std::string text;
    // 27 is the length of the longer form, with microseconds; the form used here takes 24.
    text.reserve(27);
    append_timestamp(text, time_us, false);
    return text;
}

// ---------------------------------------------------------------------------
// Vocabulary. Everything here is invented for sample traffic.

constexpr auto POST = "app.tidewhirl.feed.post"sv;
constexpr auto LIKE = "app.tidewhirl.feed.like"sv;
constexpr auto REPOST = "app.tidewhirl.feed.repost"sv;
constexpr auto FOLLOW = "app.tidewhirl.graph.follow"sv;
constexpr auto BLOCK = "app.tidewhirl.graph.block"sv;
constexpr auto LIST = "app.tidewhirl.graph.list"sv;
constexpr auto LISTITEM = "app.tidewhirl.graph.listitem"sv;
constexpr auto LISTBLOCK = "app.tidewhirl.graph.listblock"sv;
constexpr auto PROFILE = "app.tidewhirl.actor.profile"sv;
constexpr auto STATUS = "app.tidewhirl.actor.status"sv;
constexpr auto GENERATOR = "app.tidewhirl.feed.generator"sv;
constexpr auto THREADRULE = "app.tidewhirl.feed.threadrule"sv;
constexpr auto QUOTERULE = "app.tidewhirl.feed.quoterule"sv;
constexpr auto BOOKMARK = "app.tidewhirl.feed.bookmark"sv;
constexpr auto PACK = "app.tidewhirl.graph.pack"sv;
constexpr auto VERIFY = "app.tidewhirl.graph.vouch"sv;
constexpr auto LABELER = "app.tidewhirl.mod.service"sv;
constexpr auto CHAT = "net.riverchat.actor.declaration"sv;
constexpr auto BLOG = "org.inkwell.blog.entry"sv;
constexpr auto BLOG_THEME = "org.inkwell.blog.theme"sv;
constexpr auto SCORE = "io.scorekeep.game.score"sv;
constexpr auto PLAY = "fm.tuneshare.play"sv;
constexpr auto PLAYLIST = "fm.tuneshare.playlist"sv;
constexpr auto PIN = "dev.pinboard.link"sv;
constexpr auto RECIPE = "com.cookpot.recipe"sv;
constexpr auto EVENT_RSVP = "events.meetloop.rsvp"sv;
constexpr auto EVENT_CALENDAR = "events.meetloop.event"sv;
constexpr auto PHOTO = "social.lumen.photo"sv;
constexpr auto PHOTO_LIKE = "social.lumen.like"sv;
constexpr auto CODE_REPO = "dev.forgehub.repo"sv;
constexpr auto CODE_STAR = "dev.forgehub.star"sv;
constexpr auto BOOK = "club.pagecount.review"sv;

// The index into this table is the language number used throughout: pick_language() returns it,
// words_for() switches on it and sentence() treats 1 specially. Reordering the table means
// changing all three.
constexpr std::array<std::string_view, 7> LANGS = {"en"sv, "ja"sv, "pt"sv, "de"sv, "es"sv, "ko"sv, "fr"sv};

// Word lists per language, in the order of LANGS.
constexpr std::array<std::string_view, 40> WORDS_EN = {
    "the"sv,      "a"sv,       "morning"sv, "coffee"sv, "river"sv,    "is"sv,      "really"sv,   "quiet"sv,
    "today"sv,    "I"sv,       "think"sv,   "we"sv,     "should"sv,   "build"sv,   "garden"sv,   "with"sv,
    "friends"sv,  "and"sv,     "some"sv,    "music"sv,  "lovely"sv,   "weather"sv, "again"sv,    "just"sv,
    "finished"sv, "reading"sv, "about"sv,   "trains"sv, "honestly"sv, "never"sv,   "expected"sv, "this"sv,
    "to"sv,       "work"sv,    "on"sv,      "Monday"sv, "new"sv,      "photos"sv,  "from"sv,     "the hike"sv};
constexpr std::array<std::string_view, 32> WORDS_JA = {
    "今日は"sv,     "とても"sv,     "静かな"sv, "朝"sv,   "です"sv,         "コーヒー"sv,   "を"sv,
    "飲みながら"sv, "川"sv,         "の"sv,     "写真"sv, "を撮りました"sv, "明日"sv,       "また"sv,
    "散歩"sv,       "したい"sv,     "新しい"sv, "本"sv,   "読み終わった"sv, "楽しかった"sv, "電車"sv,
    "遅れてる"sv,   "ありがとう"sv, "みんな"sv, "猫"sv,   "かわいい"sv,     "雨"sv,         "ですね"sv,
    "友達"sv,       "と"sv,         "音楽"sv,   "最高"sv};
constexpr std::array<std::string_view, 32> WORDS_PT = {
    "hoje"sv,   "o"sv,     "dia"sv,       "está"sv,     "lindo"sv,    "café"sv,  "com"sv,   "amigos"sv,
    "acabei"sv, "de"sv,    "ler"sv,       "um"sv,       "livro"sv,    "ótimo"sv, "não"sv,   "sei"sv,
    "se"sv,     "vou"sv,   "conseguir"sv, "amanhã"sv,   "música"sv,   "nova"sv,  "fotos"sv, "da"sv,
    "praia"sv,  "muito"sv, "bom"sv,       "trabalho"sv, "obrigado"sv, "gente"sv, "chuva"sv, "rio"sv};
constexpr std::array<std::string_view, 32> WORDS_DE = {
    "heute"sv,   "ist"sv,    "ein"sv,    "schöner"sv,    "Tag"sv,    "Kaffee"sv,  "mit"sv,      "Freunden"sv,
    "ich"sv,     "habe"sv,   "gerade"sv, "das"sv,        "Buch"sv,   "gelesen"sv, "wirklich"sv, "gut"sv,
    "morgen"sv,  "wieder"sv, "Zug"sv,    "Verspätung"sv, "Garten"sv, "Musik"sv,   "Fotos"sv,    "vom"sv,
    "Wandern"sv, "Grüße"sv,  "aus"sv,    "der"sv,        "Stadt"sv,  "Regen"sv,   "endlich"sv,  "Wochenende"sv};
constexpr std::array<std::string_view, 32> WORDS_ES = {
    "hoy"sv,     "es"sv,    "un"sv,    "día"sv,    "tranquilo"sv, "café"sv,   "con"sv,    "amigos"sv,
    "acabo"sv,   "de"sv,    "leer"sv,  "libro"sv,  "increíble"sv, "mañana"sv, "otra"sv,   "vez"sv,
    "música"sv,  "nueva"sv, "fotos"sv, "del"sv,    "río"sv,       "muy"sv,    "bonito"sv, "trabajo"sv,
    "gracias"sv, "a"sv,     "todos"sv, "lluvia"sv, "por"sv,       "fin"sv,    "semana"sv, "¿alguien?"sv};
constexpr std::array<std::string_view, 32> WORDS_KO = {
    "오늘은"sv, "정말"sv,     "조용한"sv,   "아침"sv,       "입니다"sv, "커피"sv,   "마시면서"sv, "강"sv,
    "사진"sv,   "찍었어요"sv, "내일"sv,     "또"sv,         "산책"sv,   "하고"sv,   "싶어요"sv,   "새"sv,
    "책"sv,     "다"sv,       "읽었어요"sv, "재미있었다"sv, "기차"sv,   "늦어요"sv, "고마워요"sv, "여러분"sv,
    "고양이"sv, "귀여워"sv,   "비가"sv,     "와요"sv,       "친구"sv,   "랑"sv,     "음악"sv,     "최고"sv};
constexpr std::array<std::string_view, 32> WORDS_FR = {
    "aujourd'hui"sv, "il"sv,     "fait"sv,  "beau"sv,   "café"sv,   "avec"sv,    "des"sv,      "amis"sv,
    "je"sv,          "viens"sv,  "de"sv,    "finir"sv,  "un"sv,     "livre"sv,   "vraiment"sv, "génial"sv,
    "demain"sv,      "encore"sv, "train"sv, "retard"sv, "jardin"sv, "musique"sv, "photos"sv,   "du"sv,
    "randonnée"sv,   "merci"sv,  "à"sv,     "tous"sv,   "pluie"sv,  "enfin"sv,   "le"sv,       "week-end"sv};

constexpr std::array<std::string_view, 12> EMOJI = {"🌊"sv,       "☕"sv, "🙂"sv, "😂"sv,      "🎶"sv, "📷"sv,
                                                    "🌧️"sv, "✨"sv, "🐈"sv,    "❤️"sv, "🚆"sv, "🌱"sv};
constexpr std::array<std::string_view, 16> TAGS = {
    "photography"sv, "gardening"sv, "music"sv,   "books"sv, "trains"sv,  "coffee"sv, "art"sv,     "cats"sv,
    "hiking"sv,      "cooking"sv,   "science"sv, "news"sv,  "gamedev"sv, "rust"sv,   "weather"sv, "sketch"sv};
constexpr std::array<std::string_view, 10> SITES = {
    "news.example.com"sv, "blog.example.org"sv,  "video.example.net"sv, "paper.example.edu"sv, "shop.example.com"sv,
    "maps.example.org"sv, "music.example.net"sv, "wiki.example.org"sv,  "code.example.dev"sv,  "photos.example.com"sv};
constexpr std::array<std::string_view, 24> NAME_PARTS = {
    "river"sv, "otter"sv, "maple"sv, "quartz"sv,  "ember"sv, "willow"sv, "comet"sv,  "harbor"sv,
    "pixel"sv, "fern"sv,  "sable"sv, "juniper"sv, "nova"sv,  "basil"sv,  "cinder"sv, "dune"sv,
    "lark"sv,  "moss"sv,  "orbit"sv, "pebble"sv,  "tansy"sv, "umber"sv,  "vale"sv,   "wren"sv};
// The repeated entry is a weight: half of the handles end in ".tw.example".
constexpr std::array<std::string_view, 6> HANDLE_DOMAINS = {".tw.example"sv,  ".tw.example"sv,  ".tw.example"sv,
                                                            ".example.org"sv, ".example.net"sv, ".pds.example"sv};
// JPEG is listed twice and so makes up two fifths of the images.
constexpr std::array<std::string_view, 5> IMAGE_MIMES = {"image/jpeg"sv, "image/jpeg"sv, "image/png"sv, "image/webp"sv,
                                                         "image/gif"sv};
constexpr std::array<std::string_view, 3> ACCOUNT_STATUSES = {"deactivated"sv, "suspended"sv, "deleted"sv};

// The lists differ in length, so the count is returned beside the pointer; an index drawn below it
// stays inside the list. Numbers of 6 and above get the French words.
const std::string_view* words_for(std::size_t lang, std::size_t& count) {
    switch (lang) {
        case 0: count = WORDS_EN.size(); return WORDS_EN.data();
        case 1: count = WORDS_JA.size(); return WORDS_JA.data();
        case 2: count = WORDS_PT.size(); return WORDS_PT.data();
        case 3: count = WORDS_DE.size(); return WORDS_DE.data();
        case 4: count = WORDS_ES.size(); return WORDS_ES.data();
        case 5: count = WORDS_KO.size(); return WORDS_KO.data();
        default: count = WORDS_FR.size(); return WORDS_FR.data();
    }
}

// Roughly the language mix of a large public network.
std::size_t pick_language(Rng& rng) {
    // Each limit is a running total, so a share is the gap to the limit before: English 52,
    // Japanese 20, Portuguese 10, German 5, Spanish 6, Korean 3, and French the last 4.
    const std::size_t roll = rng.below(100);
    if (roll < 52) return 0;
    if (roll < 72) return 1;
    if (roll < 82) return 2;
    if (roll < 87) return 3;
    if (roll < 93) return 4;
    if (roll < 96) return 5;
    return 6;
}

// ---------------------------------------------------------------------------

struct Persona {
    std::string did;
    std::string handle;
};

// What one record needs to point to another: its address and its hash. The two should come from
// the same record.
struct RecordRef {
    std::string uri;
    std::string cid;
};

// The kinds of event the generator draws, with weights per 10,000 events.
enum class Draw {
    like,
    follow,
    repost,
    post,
    delete_,
    block,
    listitem,
    profile,
    list,
    listblock,
    status,
    generator,
    threadrule,
    quoterule,
    bookmark,
    pack,
    vouch,
    labeler,
    chat,
    blog,
    blog_theme,
    score,
    play,
    playlist,
    pin,
    recipe,
    rsvp,
    calendar,
    photo,
    photo_like,
    code_repo,
    code_star,
    book,
    identity,
    account,
};

// One row of MIX. The weight is the width of the row's range of rolls, not a running limit.
struct Weighted {
    Draw draw;
    unsigned weight;
};

// State::next() walks these rows from the front, so having the heavy ones early keeps the walk
// short. A weight added in one row must be taken from another for the total to hold.
constexpr std::array<Weighted, 35> MIX = {{
    {Draw::like, 4350},    {Draw::follow, 1200},  {Draw::repost, 900},    {Draw::post, 1400},    {Draw::delete_, 750},
    {Draw::block, 150},    {Draw::listitem, 220}, {Draw::profile, 120},   {Draw::list, 20},      {Draw::listblock, 15},
    {Draw::status, 15},    {Draw::generator, 5},  {Draw::threadrule, 60}, {Draw::quoterule, 25}, {Draw::bookmark, 60},
    {Draw::pack, 8},       {Draw::vouch, 12},     {Draw::labeler, 2},     {Draw::chat, 30},      {Draw::blog, 10},
    {Draw::blog_theme, 3}, {Draw::score, 25},     {Draw::play, 110},      {Draw::playlist, 5},   {Draw::pin, 20},
    {Draw::recipe, 5},     {Draw::rsvp, 15},      {Draw::calendar, 5},    {Draw::photo, 30},     {Draw::photo_like, 70},
    {Draw::code_repo, 5},  {Draw::code_star, 15}, {Draw::book, 10},       {Draw::identity, 180}, {Draw::account, 150},
}};

constexpr unsigned total_weight() {
    unsigned total = 0;
    for (const auto& w : MIX) total += w.weight;
    return total;
}
// next() rolls below 10,000. With a smaller sum some rolls would match no row, and with a larger
// one the last rows would lose part of their share, so a wrong sum fails the build.
static_assert(total_weight() == 10'000);

// Collections whose records get deleted, roughly in proportion to how often
// they are created.
constexpr std::array<std::string_view, 10> DELETED = {LIKE,   LIKE,   LIKE, LIKE, FOLLOW,
                                                      FOLLOW, REPOST, POST, POST, LISTITEM};

// Built in full when a generator is created and never extended, so references to its entries stay
// valid for the generator's lifetime.
constexpr std::size_t ACCOUNT_POOL = 20'000;
// A fixed-size ring: new posts overwrite old slots, which keeps memory constant in a long run.
constexpr std::size_t RECENT_POSTS = 8'192;
constexpr std::size_t RECENT_LISTS = 512;
// Mid-2024, as a fixed epoch so runs are reproducible.
constexpr std::int64_t START_TIME_US = 1'717'200'000'000'000;

}  // namespace

// Holds what carries over from one event to the next: the random state, the clock, the sequence
// number and the pools that later events refer to.
struct SampleGenerator::State {
    // The order matters. make_ref() reads both the clock and the accounts, so these must be set
    // before the post and list pools are filled.
    explicit State(std::uint64_t seed) : rng(seed) {
        // The seed moves the start by up to 1,000 seconds after the fixed epoch.
        time_us = START_TIME_US + static_cast<std::int64_t>(rng.below(1'000'000'000));
        seq = 1'000'000 + static_cast<std::int64_t>(rng.below(1'000'000));
        accounts.reserve(ACCOUNT_POOL);
        for (std::size_t i = 0; i < ACCOUNT_POOL; ++i) accounts.push_back(make_persona());
        recent_posts.reserve(RECENT_POSTS);
        // These posts are never sent as events themselves; they give the first likes and replies
        // something to point at.
        for (std::size_t i = 0; i < RECENT_POSTS; ++i) recent_posts.push_back(make_ref(POST));
        recent_lists.reserve(RECENT_LISTS);
        for (std::size_t i = 0; i < RECENT_LISTS; ++i) recent_lists.push_back(make_ref(LIST));
    }

    Event next();

    // --- pools -------------------------------------------------------------

    Persona make_persona() {
        Persona account;
        // 7 is the length of the "did:tw:" prefix.
        account.did.reserve(7 + DID_ID_CHARS);
        account.did += "did:tw:"sv;
        append_random_base32(rng, account.did, DID_ID_CHARS);
        // Builds names such as "river.tw.example" or "river-otter42.tw.example". Handles can
        // repeat between accounts; the random did is what tells accounts apart.
        account.handle += rng.pick(NAME_PARTS);
        if (rng.chance(60)) {
            account.handle += '-';
            account.handle += rng.pick(NAME_PARTS);
        }
        if (rng.chance(50)) account.handle += std::to_string(rng.below(1000));
        account.handle += rng.pick(HANDLE_DOMAINS);
        return account;
    }

    RecordRef make_ref(std::string_view collection) {
        // Picks evenly here, unlike actor(), so the authors of seeded posts are spread over the
        // whole pool.
        const auto& author = accounts[rng.below(accounts.size())];
        // Up to 24 hours before the current time, in microseconds.
        const auto past = time_us - static_cast<std::int64_t>(rng.below(86'400'000'000));
        // A braced list is evaluated from left to right, so the key's random number is always
        // drawn before those for the hash.
        return {make_uri(author.did, collection, make_tid(past, rng.next())), make_cid(rng)};
    }

    // The product of two draws favours low indexes: two draws of 5,000 out of 20,000 give account
    // 1,250. The accounts at the front of the pool therefore act most often.
    const Persona& actor() { return accounts[rng.skewed(accounts.size())]; }
    // Picks the other party of a follow or mention with the same skew. It does not look at who is
    // acting, so an account can end up following itself.
    const Persona& anyone() { return accounts[rng.skewed(accounts.size())]; }
    // The skew is by slot and not by age, so a post that lands in a low slot is liked often until
    // it is replaced. The reference is valid until commit_event() overwrites that slot.
    const RecordRef& popular_post() { return recent_posts[rng.skewed(recent_posts.size())]; }
    // Even odds, since this pool has no favourites. It is filled once; lists created later in the
    // stream are not added.
    const RecordRef& some_list() { return recent_lists[rng.below(recent_lists.size())]; }

    // --- record pieces ------------------------------------------------------

    // `created` is written as a string member; slightly in the past, as
    // clients stamp records before the network sees them.
    void created(JsonWriter& json) {
        json.key("createdAt"sv);
        auto& out = json.begin_raw_string();
        // Up to 2.5 seconds before the event's own time. About 3 in 100 records get microseconds
        // instead of milliseconds, so readers meet both forms.
        const auto lag = static_cast<std::int64_t>(rng.below(2'500'000));
        append_timestamp(out, time_us - lag, rng.chance(3));
        json.end_raw_string();
    }

    // Most records end with this member because "type" sorts after nearly all other keys; only
    // names such as "url" and "visibility" come later.
    void type(JsonWriter& json, std::string_view collection) { json.member("type"sv, collection); }

    // Writes a nested object that names another record, with "hash" before "uri" to keep the key
    // order.
    void target(JsonWriter& json, std::string_view name, const RecordRef& ref) {
        json.key(name);
        json.begin_object();
        json.member("hash"sv, ref.cid);
        json.member("uri"sv, ref.uri);
        json.end_object();
    }

    // `max_bytes` must be at least 4,000, the lower limit of the size drawn below. Only a
    // description is written; there is no content behind the hash.
    void blob(JsonWriter& json, std::string_view name, std::string_view mime, std::size_t max_bytes) {
        json.key(name);
        json.begin_object();
        json.member_int("bytes"sv, static_cast<std::int64_t>(rng.between(4'000, max_bytes)));
        json.key("hash"sv);
        auto& out = json.begin_raw_string();
        out += "h1"sv;
        append_random_base32(rng, out, CID_CHARS);
        json.end_raw_string();
        json.member("mime"sv, mime);
        json.member("type"sv, "blob"sv);
        json.end_object();
    }

    // Height and width are drawn separately, so any shape between 1:10 and 10:1 can come up.
    void aspect(JsonWriter& json, std::string_view name) {
        json.key(name);
        json.begin_object();
        json.member_int("h"sv, static_cast<std::int64_t>(rng.between(200, 2000)));
        json.member_int("w"sv, static_cast<std::int64_t>(rng.between(200, 2000)));
        json.end_object();
    }

    // Words of one language; `max_bytes` bounds the text roughly.
    void sentence(std::string& out, std::size_t lang, std::size_t max_bytes) {
        // Appends to `out` without clearing it and measures from where it started, so a caller can
        // add one paragraph after another. A limit of 0 adds nothing.
        std::size_t count = 0;
        const auto* words = words_for(lang, count);
        const bool spaced = lang != 1;  // Japanese runs words together
        const std::size_t start = out.size();
        // Tested before each word, so the last word and its decoration can go past the limit.
        // Sizes are in bytes, and Japanese or Korean text reaches them after fewer characters.
        while (out.size() - start < max_bytes) {
            // No space goes before the first word, even when `out` already held text.
            if (spaced && out.size() != start) out += ' ';
            out += words[rng.below(count)];
            // One roll decides the decoration: 4 in 100 end a sentence, 1 breaks the line, 1
            // starts a paragraph, 2 add an emoji and 1 adds quoted words. In the first 20 bytes
            // the paragraph roll falls through to the emoji branch.
            const auto roll = rng.below(100);
            if (roll < 4) {
                out += ". "sv;
            } else if (roll < 5) {
                out += '\n';
            } else if (roll < 6 && out.size() - start > 20) {
                out += "\n\n"sv;
            } else if (roll < 8) {
                out += spaced ? " "sv : ""sv;
                out += rng.pick(EMOJI);
            } else if (roll < 9) {
                // These quotes and the line breaks above have to be escaped in JSON, so the text
                // must go through string() or member() and not the raw path.
                out += " \"quoted\""sv;
            }
        }
    }

    std::size_t post_length() {
        // Most posts are short: 45 in 100 aim for 8 to 60 bytes, 40 for up to 180, 13 for up to
        // 300 and 2 for up to 900. Marks are added on top of this length.
        const auto roll = rng.below(100);
        if (roll < 45) return rng.between(8, 60);
        if (roll < 85) return rng.between(60, 180);
        if (roll < 98) return rng.between(180, 300);
        return rng.between(300, 900);
    }

    // A marked stretch of the post text. Start and end are byte offsets into the UTF-8 text, with
    // the end just past the last byte. `kind` is a view and must refer to a literal; `value` is
    // owned.
    struct Mark {
        std::size_t start;
        std::size_t end;
        std::string_view kind;
        std::string value;
    };

    void post_record(JsonWriter& json, std::string& text_buffer) {
        // The text is composed first although it is written near the end: "marks" sorts before
        // "text", and its offsets are known only once the text is complete.
        const std::size_t lang = pick_language(rng);
        // The buffer belongs to the State and keeps its capacity from post to post, which saves an
        // allocation.
        text_buffer.clear();
        sentence(text_buffer, lang, post_length());

        // Room for one mark from each of the three blocks below. add_mark() does not check the
        // bound, so a fourth block needs a larger array.
        std::array<Mark, 3> marks;
        std::size_t mark_count = 0;
        // Appends the visible text and notes where it landed. After "quiet river", which is 11
        // bytes, the tag "#cats" starts at 12, past the space, and ends at 17.
        auto add_mark = [&](std::string_view kind, std::string_view shown, std::string value) {
            text_buffer += ' ';
            const std::size_t start = text_buffer.size();
            text_buffer += shown;
            marks[mark_count++] = Mark{start, text_buffer.size(), kind, std::move(value)};
        };
        if (rng.chance(12)) {
            // The text shows the handle, while the mark's value carries the did, which identifies
            // the account.
            const auto& who = anyone();
            add_mark("mention"sv, "@" + who.handle, who.did);
        }
        if (rng.chance(10)) {
            std::string url = "https://";
            url += rng.pick(SITES);
            url += '/';
            append_random_base32(rng, url, rng.between(6, 30));
            add_mark("link"sv, std::string_view(url).substr(8, 26), url);
        }
        if (rng.chance(8)) {
            const auto tag = rng.pick(TAGS);
            add_mark("tag"sv, "#" + std::string(tag), std::string(tag));
        }

        json.begin_object();
        // 18 in 100 posts carry images, 7 a link, 5 a quoted post and 2 a video; the other 68 have
        // no attachment. It is written first because "attach" sorts before the other keys.
        const auto embed = rng.below(100);
        if (embed < 18) {
            images_embed(json);
        } else if (embed < 25) {
            link_embed(json);
        } else if (embed < 30) {
            json.key("attach"sv);
            json.begin_object();
            target(json, "quote"sv, popular_post());
            json.member("type"sv, "app.tidewhirl.embed.quote"sv);
            json.end_object();
        } else if (embed < 32) {
            json.key("attach"sv);
            json.begin_object();
            aspect(json, "aspect"sv);
            json.member("type"sv, "app.tidewhirl.embed.video"sv);
            blob(json, "video"sv, "video/mp4"sv, 50'000'000);
            json.end_object();
        }
        created(json);
        json.key("langs"sv);
        json.begin_array();
        json.string(LANGS[lang]);
        // A few posts list English as a second language. For an English post this repeats "en", so
        // readers must cope with duplicates.
        if (rng.chance(4)) json.string(LANGS[0]);
        json.end_array();
        // Left out altogether when there is nothing to list, so the member is never an empty
        // array.
        if (mark_count > 0) {
            json.key("marks"sv);
            json.begin_array();
            for (std::size_t i = 0; i < mark_count; ++i) {
                const auto& mark = marks[i];
                json.begin_object();
                json.key("at"sv);
                json.begin_object();
                // "end" comes before "start" because keys are ordered by their bytes, not by
                // meaning.
                json.member_int("end"sv, static_cast<std::int64_t>(mark.end));
                json.member_int("start"sv, static_cast<std::int64_t>(mark.start));
                json.end_object();
                json.member("kind"sv, mark.kind);
                json.member("value"sv, mark.value);
                json.end_object();
            }
            json.end_array();
        }
        if (rng.chance(40)) {
            json.key("replyTo"sv);
            json.begin_object();
            // Held as a reference while the root is chosen, which works because the pool does not
            // change until this record is finished.
            const auto& parent = popular_post();
            target(json, "parent"sv, parent);
            // Half of the replies answer the first post of a thread, so parent and root are the
            // same. The others take an unrelated post as root, so threads do not hang together
            // beyond one step.
            target(json, "root"sv, rng.chance(50) ? parent : popular_post());
            json.end_object();
        }
        if (rng.chance(3)) {
            json.key("tags"sv);
            json.begin_array();
            json.string(rng.pick(TAGS));
            json.end_array();
        }
        json.member("text"sv, text_buffer);
        type(json, POST);
        json.end_object();
    }

    void images_embed(JsonWriter& json) {
        json.key("attach"sv);
        json.begin_object();
        json.key("images"sv);
        json.begin_array();
        // 70 in 100 have a single image, the rest 2 to 4. The number is fixed before the loop, so
        // the draws inside do not affect it.
        const auto count = rng.chance(70) ? 1 : rng.between(2, 4);
        for (std::size_t i = 0; i < count; ++i) {
            json.begin_object();
            json.key("alt"sv);
            // "alt" is present either way: without a description it is an empty string, not a
            // missing member.
            if (rng.chance(40)) {
                std::string alt;
                sentence(alt, 0, rng.between(20, 200));
                json.string(alt);
            } else {
                json.string(""sv);
            }
            aspect(json, "aspect"sv);
            blob(json, "blob"sv, rng.pick(IMAGE_MIMES), 1'000'000);
            json.end_object();
        }
        json.end_array();
        json.member("type"sv, "app.tidewhirl.embed.images"sv);
        json.end_object();
    }

    void link_embed(JsonWriter& json) {
        json.key("attach"sv);
        json.begin_object();
        json.key("link"sv);
        json.begin_object();
        // Serves for the blurb and then the title; the writer copies the text, so it can be
        // cleared in between.
        std::string text;
        // A limit of 0 is possible here and gives an empty blurb.
        sentence(text, 0, rng.between(0, 250));
        json.member("blurb"sv, text);
        if (rng.chance(70)) blob(json, "thumb"sv, "image/jpeg"sv, 900'000);
        text.clear();
        sentence(text, 0, rng.between(10, 80));
        json.member("title"sv, text);
        json.key("url"sv);
        // The raw path fits because the host names and the base32 characters contain nothing that
        // JSON must escape.
        auto& out = json.begin_raw_string();
        out += "https://"sv;
        out += rng.pick(SITES);
        out += "/articles/"sv;
        append_random_base32(rng, out, rng.between(8, 40));
        json.end_raw_string();
        json.end_object();
        json.member("type"sv, "app.tidewhirl.embed.link"sv);
        json.end_object();
    }

    // createdAt, subject (an account), type: follows and blocks.
    void account_subject(JsonWriter& json, std::string_view collection) {
        json.begin_object();
        created(json);
        // The other account is named by its did alone, unlike record_subject(), which gives an
        // address and a hash.
        json.member("subject"sv, anyone().did);
        type(json, collection);
        json.end_object();
    }

    // createdAt, target (a record), type: likes, reposts, bookmarks.
    void record_subject(JsonWriter& json, std::string_view collection, const RecordRef& ref) {
        // The caller chooses the target, so the same shape serves posts from the pool and
        // references made on the spot.
        json.begin_object();
        created(json);
        target(json, "target"sv, ref);
        type(json, collection);
        json.end_object();
    }

    void short_text(JsonWriter& json, std::string_view name, std::size_t max_bytes) {
        // Each field picks its own language, so one record can mix several. The lower limit of 1
        // ensures at least one word.
        std::string text;
        sentence(text, pick_language(rng), rng.between(1, max_bytes));
        json.member(name, text);
    }

    void display_name(JsonWriter& json, std::string_view name) {
        std::string text(rng.pick(NAME_PARTS));
        // Shifts a lowercase ASCII letter to uppercase: 'r' becomes 'R'. This needs each name part
        // to begin with a letter from a to z.
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        if (rng.chance(50)) {
            text += ' ';
            text += rng.pick(NAME_PARTS);
        }
        if (rng.chance(10)) {
            text += ' ';
            text += rng.pick(EMOJI);
        }
        json.member(name, text);
    }

    void profile_record(JsonWriter& json) {
        json.begin_object();
        // Several members are optional, so readers see profiles with many different sets of keys.
        // The calls still run in key order: avatar, banner, bio, createdAt, displayName.
        if (rng.chance(85)) blob(json, "avatar"sv, "image/jpeg"sv, 1'000'000);
        if (rng.chance(50)) blob(json, "banner"sv, "image/jpeg"sv, 2'000'000);
        if (rng.chance(70)) short_text(json, "bio"sv, 250);
        if (rng.chance(60)) created(json);
        display_name(json, "displayName"sv);
        if (rng.chance(10)) {
            json.key("pinned"sv);
            json.begin_object();
            json.member("hash"sv, popular_post().cid);
            json.member("uri"sv, popular_post().uri);
            json.end_object();
        }
        type(json, PROFILE);
        json.end_object();
    }

    void blog_record(JsonWriter& json) {
        json.begin_object();
        std::string body;
        // Chosen once so that the title and all paragraphs share a language.
        const std::size_t lang = pick_language(rng);
        const auto paragraphs = rng.between(1, 6);
        // Each paragraph has its own limit, since sentence() measures from where it begins. Six
        // long ones come to about 3,600 bytes, the largest text a record here gets.
        for (std::size_t i = 0; i < paragraphs; ++i) {
            if (i > 0) body += "\n\n"sv;
            sentence(body, lang, rng.between(80, 600));
        }
        json.member("body"sv, body);
        created(json);
        json.member("format"sv, "text/markdown"sv);
        // The body is already in the output, so its buffer can be reused for the title.
        body.clear();
        sentence(body, lang, rng.between(10, 60));
        json.member("title"sv, body);
        type(json, BLOG);
        json.member("visibility"sv, rng.chance(90) ? "public"sv : "unlisted"sv);
        json.end_object();
    }

    void record_for(Draw draw, JsonWriter& json, std::string& text_buffer, std::string_view& collection);

    // Fills the parts that creates, updates and deletes share. The hash and the record are left
    // unset; commit_event() adds them and delete_event() leaves them out.
    Commit commit(std::string_view collection, Operation operation, std::string rkey) {
        Commit c;
        c.rev.reserve(TID_CHARS);
        // Made from the event's own time, which rises with each event, so revisions sort in stream
        // order.
        append_tid(c.rev, time_us, rng.next());
        c.operation = operation;
        c.collection = collection;
        c.rkey = std::move(rkey);
        return c;
    }

    Event commit_event(Draw draw);
    Event delete_event();
    Event identity_event();
    Event account_event();

    // One generator feeds every choice. Adding, removing or reordering a draw anywhere changes all
    // later events for the same seed.
    Rng rng;
    std::vector<Persona> accounts;
    std::vector<RecordRef> recent_posts;
    std::vector<RecordRef> recent_lists;
    // Counts up without end; the remainder by the pool size gives the slot.
    std::size_t next_post_slot = 0;
    std::string text_buffer;
    // The stream's own clock in microseconds, moved on by next() and independent of the real time.
    std::int64_t time_us = 0;
    // Shared by identity and account events and advanced only by them, so their numbers run on
    // without gaps while commits come in between.
    std::int64_t seq = 0;
};

// Writes one complete object and reports its collection. The returned view refers to a constant,
// so it stays valid after the call. Each case has to call the writer in byte-wise key order,
// because nothing sorts the members afterwards.
void SampleGenerator::State::record_for(Draw draw, JsonWriter& json, std::string& text, std::string_view& collection) {
    switch (draw) {
        case Draw::like:
            collection = LIKE;
            record_subject(json, LIKE, popular_post());
            return;
        case Draw::repost:
            collection = REPOST;
            record_subject(json, REPOST, popular_post());
            return;
        case Draw::bookmark:
            collection = BOOKMARK;
            record_subject(json, BOOKMARK, popular_post());
            return;
        case Draw::follow:
            collection = FOLLOW;
            account_subject(json, FOLLOW);
            return;
        case Draw::block:
            collection = BLOCK;
            account_subject(json, BLOCK);
            return;
        case Draw::vouch:
            collection = VERIFY;
            account_subject(json, VERIFY);
            return;
        case Draw::post:
            collection = POST;
            post_record(json, text);
            return;
        case Draw::profile:
            collection = PROFILE;
            profile_record(json);
            return;
        case Draw::blog:
            collection = BLOG;
            blog_record(json);
            return;
        case Draw::listitem:
            collection = LISTITEM;
            json.begin_object();
            created(json);
            json.member("list"sv, some_list().uri);
            json.member("subject"sv, anyone().did);
            type(json, LISTITEM);
            json.end_object();
            return;
        case Draw::listblock:
            collection = LISTBLOCK;
            // The subject here is the address of a list, where follows and blocks name an account
            // under the same key.
            json.begin_object();
            created(json);
            json.member("subject"sv, some_list().uri);
            type(json, LISTBLOCK);
            json.end_object();
            return;
        case Draw::list:
            collection = LIST;
            json.begin_object();
            created(json);
            // A list may lack a description, while packs and generators always have one.
            if (rng.chance(60)) short_text(json, "description"sv, 200);
            display_name(json, "name"sv);
            json.member("purpose"sv, rng.chance(80) ? "curated"sv : "moderation"sv);
            type(json, LIST);
            json.end_object();
            return;
        case Draw::status:
            collection = STATUS;
            json.begin_object();
            created(json);
            json.member_int("durationMinutes"sv, static_cast<std::int64_t>(rng.between(15, 240)));
            json.member("status"sv, rng.chance(70) ? "live"sv : "away"sv);
            type(json, STATUS);
            json.end_object();
            return;
        case Draw::generator:
            collection = GENERATOR;
            json.begin_object();
            created(json);
            short_text(json, "description"sv, 300);
            display_name(json, "displayName"sv);
            json.member("service"sv, anyone().did);
            type(json, GENERATOR);
            json.end_object();
            return;
        case Draw::threadrule:
            collection = THREADRULE;
            json.begin_object();
            json.key("allow"sv);
            json.begin_array();
            // Two independent draws, so about one rule in five has an empty array.
            if (rng.chance(60)) json.string("followers"sv);
            if (rng.chance(50)) json.string("mentioned"sv);
            json.end_array();
            created(json);
            json.member("post"sv, popular_post().uri);
            type(json, THREADRULE);
            json.end_object();
            return;
        case Draw::quoterule:
            collection = QUOTERULE;
            json.begin_object();
            created(json);
            json.member("post"sv, popular_post().uri);
            json.member("quotes"sv, "disabled"sv);
            type(json, QUOTERULE);
            json.end_object();
            return;
        case Draw::pack:
            collection = PACK;
            json.begin_object();
            created(json);
            short_text(json, "description"sv, 200);
            json.member("list"sv, some_list().uri);
            display_name(json, "name"sv);
            type(json, PACK);
            json.end_object();
            return;
        case Draw::labeler:
            collection = LABELER;
            json.begin_object();
            created(json);
            json.key("labels"sv);
            json.begin_array();
            json.string("spam"sv);
            json.string("spoiler"sv);
            json.string("flashing"sv);
            json.end_array();
            // Writes the same member that type() would.
            json.member("type"sv, LABELER);
            json.end_object();
            return;
        case Draw::chat:
            collection = CHAT;
            json.begin_object();
            // The second draw happens only if the first fails, so the shares are 50 for
            // "following" and 25 each for the other two.
            json.member("incoming"sv, rng.chance(50) ? "following"sv : (rng.chance(50) ? "all"sv : "none"sv));
            json.member("type"sv, CHAT);
            json.end_object();
            return;
        case Draw::blog_theme:
            collection = BLOG_THEME;
            json.begin_object();
            json.member("accent"sv, "#3a7bd5"sv);
            json.member("font"sv, rng.chance(50) ? "serif"sv : "sans"sv);
            json.member("type"sv, BLOG_THEME);
            json.end_object();
            return;
        case Draw::score:
            collection = SCORE;
            json.begin_object();
            created(json);
            json.member("game"sv, rng.chance(50) ? "tilefall"sv : "wordgrid"sv);
            json.member_int("level"sv, static_cast<std::int64_t>(rng.between(1, 40)));
            json.member_int("score"sv, static_cast<std::int64_t>(rng.below(1'000'000)));
            json.member("type"sv, SCORE);
            json.end_object();
            return;
        case Draw::play:
            collection = PLAY;
            json.begin_object();
            json.member("artist"sv, rng.pick(NAME_PARTS));
            json.member_int("durationMs"sv, static_cast<std::int64_t>(rng.between(90'000, 420'000)));
            // "playedAt" comes before "player" because the two first differ at 'd' and 'r'.
            json.key("playedAt"sv);
            // Up to ten minutes before the event.
            append_timestamp(json.begin_raw_string(), time_us - static_cast<std::int64_t>(rng.below(600'000'000)),
                             false);
            json.end_raw_string();
            json.member("player"sv, "tuneshare-web/2.4.1"sv);
            short_text(json, "track"sv, 40);
            json.member("type"sv, PLAY);
            json.end_object();
            return;
        case Draw::playlist:
            collection = PLAYLIST;
            json.begin_object();
            created(json);
            display_name(json, "name"sv);
            json.key("tracks"sv);
            json.begin_array();
            // The number of tracks is drawn once, in the loop's first clause; drawing it in the
            // condition would give a new limit on each pass.
            for (std::size_t i = 0, n = rng.between(1, 12); i < n; ++i) json.string(make_cid(rng));
            json.end_array();
            json.member("type"sv, PLAYLIST);
            json.end_object();
            return;
        case Draw::pin:
            collection = PIN;
            json.begin_object();
            created(json);
            short_text(json, "note"sv, 120);
            json.key("tags"sv);
            json.begin_array();
            json.string(rng.pick(TAGS));
            json.end_array();
            json.member("type"sv, PIN);
            json.key("url"sv);
            // The += returns the same string, so the fixed part is in place before the random
            // characters are added to it.
            append_random_base32(rng, json.begin_raw_string() += "https://example.com/"sv, 16);
            json.end_raw_string();
            json.end_object();
            return;
        case Draw::recipe:
            collection = RECIPE;
            json.begin_object();
            created(json);
            json.key("ingredients"sv);
            json.begin_array();
            // Ingredients are words from the English list, repeats included; one entry, "the
            // hike", has a space in it.
            for (std::size_t i = 0, n = rng.between(3, 10); i < n; ++i)
                json.string(WORDS_EN[rng.below(WORDS_EN.size())]);
            json.end_array();
            short_text(json, "steps"sv, 900);
            display_name(json, "title"sv);
            json.member("type"sv, RECIPE);
            json.end_object();
            return;
        case Draw::rsvp:
            collection = EVENT_RSVP;
            json.begin_object();
            created(json);
            // The address is made up on the spot and matches no event in the stream, so readers
            // cannot look it up.
            json.member("event"sv, make_ref(EVENT_CALENDAR).uri);
            json.member("going"sv, rng.chance(70) ? "yes"sv : "maybe"sv);
            json.member("type"sv, EVENT_RSVP);
            json.end_object();
            return;
        case Draw::calendar:
            collection = EVENT_CALENDAR;
            json.begin_object();
            created(json);
            short_text(json, "description"sv, 500);
            json.member("mode"sv, rng.chance(50) ? "online"sv : "in-person"sv);
            display_name(json, "name"sv);
            json.key("startsAt"sv);
            // Up to 2,000,000 seconds ahead, about 23 days, so this is a time later than the event
            // that carries it.
            append_timestamp(json.begin_raw_string(), time_us + static_cast<std::int64_t>(rng.below(2'000'000'000'000)),
                             false);
            json.end_raw_string();
            json.member("type"sv, EVENT_CALENDAR);
            json.end_object();
            return;
        case Draw::photo:
            collection = PHOTO;
            json.begin_object();
            aspect(json, "aspect"sv);
            short_text(json, "caption"sv, 300);
            created(json);
            blob(json, "image"sv, "image/jpeg"sv, 5'000'000);
            json.member("type"sv, PHOTO);
            json.end_object();
            return;
        case Draw::photo_like:
            collection = PHOTO_LIKE;
            // Photos are not kept in a pool, so the liked photo is invented here. The temporary
            // lives until the call returns.
            record_subject(json, PHOTO_LIKE, make_ref(PHOTO));
            return;
        case Draw::code_repo:
            collection = CODE_REPO;
            json.begin_object();
            created(json);
            short_text(json, "description"sv, 160);
            json.member("license"sv, rng.chance(50) ? "MIT"sv : "Apache-2.0"sv);
            json.member("name"sv, rng.pick(NAME_PARTS));
            json.member("type"sv, CODE_REPO);
            json.end_object();
            return;
        case Draw::code_star:
            collection = CODE_STAR;
            record_subject(json, CODE_STAR, make_ref(CODE_REPO));
            return;
        case Draw::book:
            collection = BOOK;
            json.begin_object();
            created(json);
            json.member("isbn"sv, "978-0-00-000000-0"sv);
            json.member_int("rating"sv, static_cast<std::int64_t>(rng.between(1, 5)));
            short_text(json, "review"sv, 800);
            json.member("type"sv, BOOK);
            json.end_object();
            return;
        // These draws have no record. next() sends them to other functions, so they do not get
        // here through commit_event().
        case Draw::delete_:
        case Draw::identity:
        case Draw::account: break;
    }
}

// The record is written before the event is put together, because the collection comes from
// record_for().
Event SampleGenerator::State::commit_event(Draw draw) {
    const auto& author = actor();
    std::string record;
    // A first guess at the size; longer records simply grow.
    record.reserve(draw == Draw::post ? 1024 : 256);
    JsonWriter json(record);
    std::string_view collection;
    record_for(draw, json, text_buffer, collection);

    // Records of these collections exist once per account under the fixed key "self", so most of
    // their events are updates rather than creates.
    const bool is_profile = draw == Draw::profile || draw == Draw::chat || draw == Draw::blog_theme;
    // 85 in 100 of those are updates, against 30 in 100 for lists and statuses; the rest are
    // creates. For other draws the && stops early and no random number is used.
    const bool update = is_profile ? rng.chance(85) : (draw == Draw::list || draw == Draw::status) && rng.chance(30);
    // One microsecond before the event, so the record's key sorts just ahead of its revision.
    std::string rkey = is_profile ? std::string("self") : make_tid(time_us - 1, rng.next());

    Event event;
    event.did = author.did;
    event.time_us = time_us;
    event.kind = EventKind::commit;
    event.commit = commit(collection, update ? Operation::update : Operation::create, std::move(rkey));
    event.commit->cid = make_cid(rng);
    if (draw == Draw::post) {
        // Puts the new post into the ring so that later likes and replies can refer to it. The
        // seeded posts go first: new post 0 takes slot 0, and post 8,192 takes that slot again.
        // This must follow record_for(), which holds references into the pool.
        auto& slot = recent_posts[next_post_slot++ % recent_posts.size()];
        slot = RecordRef{make_uri(author.did, POST, event.commit->rkey), *event.commit->cid};
    }
    // Moved last, once the writer that refers to this string is no longer used.
    event.commit->record = JsonText{std::move(record)};
    return event;
}

Event SampleGenerator::State::delete_event() {
    // Up to 400,000 seconds back, about four and a half days.
    const auto past = time_us - static_cast<std::int64_t>(rng.below(400'000'000'000));
    Event event;
    event.did = actor().did;
    event.time_us = time_us;
    event.kind = EventKind::commit;
    // The key is made up rather than taken from an earlier create, so readers must accept deletes
    // of records they have not seen.
    event.commit = commit(DELETED[rng.below(DELETED.size())], Operation::delete_, make_tid(past, rng.next()));
    return event;
}

Event SampleGenerator::State::identity_event() {
    const auto& who = actor();
    Event event;
    event.did = who.did;
    event.time_us = time_us;
    event.kind = EventKind::identity;
    Identity identity;
    identity.seq = seq++;
    identity.did = who.did;
    // The time inside the body lies up to a second before the event's time, in milliseconds.
    identity.time = make_timestamp(time_us - static_cast<std::int64_t>(rng.below(1'000'000)));
    // One in four identity events has no handle, so readers cannot rely on it.
    if (rng.chance(75)) identity.handle = who.handle;
    event.identity = std::move(identity);
    return event;
}

Event SampleGenerator::State::account_event() {
    const auto& who = actor();
    Event event;
    event.did = who.did;
    event.time_us = time_us;
    event.kind = EventKind::account;
    Account account;
    account.seq = seq++;
    account.did = who.did;
    account.time = make_timestamp(time_us - static_cast<std::int64_t>(rng.below(1'000'000)));
    account.active = rng.chance(65);
    // A status is given only for inactive accounts; an active one leaves it unset.
    if (!account.active) account.status = std::string(rng.pick(ACCOUNT_STATUSES));
    event.account = std::move(account);
    return event;
}

Event SampleGenerator::State::next() {
    // Around five thousand events a second.
    time_us += 1 + static_cast<std::int64_t>(rng.below(400));
    // Each row takes its weight off the roll until the remainder falls inside a row. A roll of
    // 5,000 passes likes, leaving 650, which is below 1,200 and gives a follow.
    unsigned roll = static_cast<unsigned>(rng.below(10'000));
    // A starting value for the compiler's sake: the weights add up to the range of the roll, so
    // the loop always finds a row.
    Draw draw = MIX.back().draw;
    for (const auto& w : MIX) {
        if (roll < w.weight) {
            draw = w.draw;
            break;
        }
        roll -= w.weight;
    }
    switch (draw) {
        case Draw::delete_: return delete_event();
        case Draw::identity: return identity_event();
        case Draw::account: return account_event();
        // Everything that carries a record goes this way, so a new kind of record needs a row in
        // MIX and a case in record_for(), but nothing here.
        default: return commit_event(draw);
    }
}

// Builds all the pools at once, 20,000 accounts and some 8,700 references, so creating a generator
// costs far more than drawing an event.
SampleGenerator::SampleGenerator(std::uint64_t seed) : state_(std::make_unique<State>(seed)) {}
// Defined here and not in the header because destroying the state needs its full type, which only
// this file has.
SampleGenerator::~SampleGenerator() = default;
// Moving hands over the state and leaves the source without one, so the old object may only be
// destroyed or assigned to.
SampleGenerator::SampleGenerator(SampleGenerator&&) noexcept = default;
SampleGenerator& SampleGenerator::operator=(SampleGenerator&&) noexcept = default;

Event SampleGenerator::next() { return state_->next(); }

// Returns copies in pool order, so the accounts at the front are the ones that act most often in
// the stream.
std::vector<std::string> SampleGenerator::account_dids() const {
    std::vector<std::string> dids;
    dids.reserve(state_->accounts.size());
    for (const Persona& account : state_->accounts) dids.push_back(account.did);
    return dids;
}

}  // namespace tidewhirl::samples
