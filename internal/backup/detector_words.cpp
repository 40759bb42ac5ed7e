/*
 * Judges samples and file names for the detector, with constant tables as its sole data. lookOf
 * cuts the sample and hands it to Scrambled, which rules out short and packed data before it
 * compares the entropy with a threshold that depends on the sample's size. noteName splits a name
 * at its last dot, checks the extension and then searches the squashed stem for a listed word.
 * extOf yields the lower-case, dotless form in which kRansomExts is written, while noteExt wants
 * the dot and folds case itself.
 */
#include "internal/backup/detector_words.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/backup/cipher.h"
#include "internal/backup/detector.h"

namespace zarkel::backup {
namespace {

// clang-format off

// Extensions a ransom note may have, with their dot; "" is a name without one.
constexpr std::array<std::string_view, 11> kNoteExts = {
    ".txt", ".html", ".htm", ".hta", ".rtf", ".url", ".inf", ".bmp", ".png", ".md", ""};

// Searched in a note's squashed stem, in this order.
constexpr std::array<std::string_view, 57> kNoteWords = {
    "howtodecrypt", "howtorecover", "howtorestore", "howtounlock", "howtobackfiles",
    "howtobuydecrypt", "decryptfiles", "decryptyourfiles", "decryptmyfiles", "decryptinstruction",
    "decryptionhelp", "decryptinfo", "recoveryourfiles", "recovermyfiles", "recoverfiles",
    "restoreyourfiles", "restoremyfiles", "restorefiles", "readmefordecrypt", "readmetodecrypt",
    "readmetorestore", "yourfilesareencrypted", "filesencrypted", "filesareencrypted",
    "ransomnote", "helpdecrypt", "helprestore", "helprecover", "decryptme", "unlockfiles",
    "unlockyourfiles", "recoveryinstruction", "restoreinstruction", "helpinstruction",
    "pleasereadme", "readmenow", "readmeransom", "ransomware", "gethelpdecrypt", "akirareadme",
    "readmelockbit", "restoremylockbit", "readmemedusa", "howtoreturnyourfiles",
    "howtoreturnfiles", "infodecrypt", "decryptreadme", "readmedecrypt", "readmeunlock",
    "returnfiles", "yourfilesarelocked", "filesarelocked", "ryukreadme", "readmeforrestore",
    "instructionsforrestore", "cryptolocker", "decryptor",
};

// Extensions (lower case, no dot) that ransomware is known to give files.
constexpr std::array<std::string_view, 115> kRansomExts = {
    "locked", "encrypted", "crypt", "crypted", "crypto", "encrypt", "locky", "zepto", "aesir",
    "zzzzz", "cerber", "cerber2", "cerber3", "wncry", "wcry", "wncryt", "wnry", "ryk", "ryuk",
    "conti", "lockbit", "akira", "blackcat", "alphv", "basta", "babyk", "babuk", "clop", "cl0p",
    "medusa", "rhysida", "phobos", "eking", "dharma", "bip", "cezar", "djvu", "sodinokibi",
    "revil", "maze", "egregor", "netwalker", "mailto", "avaddon", "darkside", "blackmatter",
    "ragnar", "ragnar_locker", "nefilim", "nephilim", "snatch", "makop", "crysis", "qilin",
    "trigona", "bianlian", "8base", "blacksuit", "hunters", "ransomhub", "interlock", "pay2key",
    "karakurt", "thanos", "hakbit", "prolock", "pysa", "mespinoza", "doppelpaymer", "bitpaymer",
    "wastedlocker", "zeppelin", "buran", "vegalocker", "globeimposter", "fucked", "pwnd",
    "gandcrab", "krab", "kraken", "xtbl", "cryptolocker", "cryptowall", "ctbl", "ctb2", "ezz",
    "exx", "mp3crypt", "cryp1", "crypz", "xrtn", "coverton", "gws", "oshit", "darkness",
    "nochance", "breaking_bad", "heisenberg", "payms", "paymst", "pays", "paym", "payrms", "rdm",
    "rrk", "toxcrypt", "bleep", "da_vinci_code", "no_more_ransom", "better_call_saul", "xort",
    "cryptoshield", "lesli", "wflx", "kimcilware",
};

// The bytes must stand exactly at offset. Lengths are written out in the table because some
// signatures contain zero bytes, at which a view made from a plain literal would end. Offset 4
// serves formats that begin with a 4-byte size before their tag.
struct Signature {
  size_t offset;
  std::string_view bytes;
};

// Formats that are dense by nature; data starting with one is never judged
// scrambled.
const std::array<Signature, 37> kPacked = {{
    {0, std::string_view("PK\x03\x04", 4)},
    {0, std::string_view("PK\x05\x06", 4)},
    {0, std::string_view("PK\x07\x08", 4)},
    {0, std::string_view("\x1f\x8b", 2)},
    {0, std::string_view("7z\xbc\xaf\x27\x1c", 6)},
    {0, std::string_view("Rar!\x1a\x07", 6)},
    {0, std::string_view("BZh", 3)},
    {0, std::string_view("\xfd"
                         "7zXZ\x00",
                         6)},
    {0, std::string_view("\x28\xb5\x2f\xfd", 4)},
    {0, std::string_view("\x04\x22\x4d\x18", 4)},
    {0, std::string_view("MSCF", 4)},
    {0, std::string_view("\xff\xd8\xff", 3)},
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {0, std::string_view("GIF87a", 6)},
    {0, std::string_view("GIF89a", 6)},
    {0, std::string_view("RIFF", 4)},
    {0, std::string_view("II*\x00", 4)},
    {0, std::string_view("MM\x00*", 4)},
    {0, std::string_view("%PDF", 4)},
    {4, std::string_view("ftyp", 4)},
    {4, std::string_view("moov", 4)},
    {4, std::string_view("mdat", 4)},
    {0, std::string_view("\x1a\x45\xdf\xa3", 4)},
    {0, std::string_view("OggS", 4)},
    {0, std::string_view("fLaC", 4)},
    {0, std::string_view("ID3", 3)},
    {0, std::string_view("\xff\xfb", 2)},
    {0, std::string_view("\xff\xf3", 2)},
    {0, std::string_view("\xff\xf2", 2)},
    {0, std::string_view("\xff\xf1", 2)},
    {0, std::string_view("\xff\xf9", 2)},
    {0, std::string_view("\x30\x26\xb2\x75\x8e\x66\xcf\x11", 8)},
    {0, std::string_view("wOFF", 4)},
    {0, std::string_view("wOF2", 4)},
    {0, std::string_view("\x00\x00\x01\xba", 4)},
    {0, std::string_view("\x00\x00\x01\xb3", 4)},
    {0, kBlobMagic},
}};
// clang-format on

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view s) {
  // Compares exactly, case included, so an entry added in upper case would never match lower-cased
  // input.
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Returns a view into name, which must outlive it. The name .txt is all extension, and a trailing
// dot gives a lone dot.
std::string_view nameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Cuts at the same dot as nameExt, so stem and extension together make up the name again:
// report.docx.zzz gives report.docx and .zzz.
std::string_view nameStem(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Changes A to Z and nothing else, so bytes of other alphabets pass through and the length stays
// the same.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool noteExt(std::string_view ext) { return Contains(kNoteExts, asciiLower(ext)); }
// Does no folding of its own: LOCKED or .locked would not be found, locked is.
bool ransomExt(std::string_view ext) { return Contains(kRansomExts, ext); }

// Sums -p log2(p) over the byte values that occur. For aabb two values have p = 0.5, giving 0.5 +
// 0.5 = 1 bit; 256 equally frequent values give the maximum of 8.
double entropy(std::string_view data) {
  if (data.empty()) return 0;
  std::array<size_t, 256> counts{};
  // Read as unsigned char, because a plain char may be negative for bytes from 0x80 up and would
  // index outside counts.
  for (unsigned char c : data) ++counts[c];
  double n = static_cast<double>(data.size());
  double h = 0;
  for (size_t c : counts) {
    // For p = 0 the product would be zero times minus infinity, which is NaN and would spoil the
    // sum.
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool packed(std::string_view data) {
  return std::any_of(kPacked.begin(), kPacked.end(), [&](const Signature& sig) {
    // The size test must come first: substr throws when the offset lies beyond the end, and data
    // shorter than the signature is no match.
    return data.size() >= sig.offset + sig.bytes.size() &&
           data.substr(sig.offset, sig.bytes.size()) == sig.bytes;
  });
}

bool Scrambled(std::string_view data) {
  if (data.size() < kLookMinSample || packed(data)) return false;
  // The allowance shrinks as the sample grows: 1,024 bytes need about 7.72 bits, 65,536 bytes
  // about 7.986. A fixed limit would either refuse small random samples or accept large ones that
  // are merely dense.
  size_t n = std::min(data.size(), kLookSample);
  // A truly random sample of n bytes falls short of 8 bits by about
  // 255 / (2 n ln 2) (the bias of the plug-in estimate); allow 1.5 times
  // that and a little more.
  double threshold = 8 - 382.5 / (2 * static_cast<double>(n) * std::log(2.0)) - 0.01;
  return entropy(data.substr(0, n)) >= threshold;
}

uint8_t lookOf(std::string_view first_chunk) {
  std::string_view sample = first_chunk.substr(0, std::min(first_chunk.size(), kLookSample));
  // Scrambled would return false for a short sample too, and it would then pass as readable;
  // checking here keeps "not judged" apart.
  if (sample.size() < kLookMinSample) return kLookNone;
  return Scrambled(sample) ? kLookScrambled : kLookReadable;
}

std::string squash(std::string_view text) {
  std::string out;
  // Case is folded before the filter, which would otherwise drop capitals. Bytes of letters
  // outside ASCII fall in neither range and vanish.
  for (char c : lowerUnicode(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

bool noteName(std::string_view name) {
  if (!noteExt(nameExt(name))) return false;
  std::string stem = squash(nameStem(name));
  // The shortest word in kNoteWords has 9 letters, so this ends early what the search would refuse
  // as well. A shorter word added there must still fit a stem of at least 6.
  if (stem.size() <= 5) return false;
  // A word may stand anywhere in the stem, so numbers or names around it do not hide it.
  return std::any_of(kNoteWords.begin(), kNoteWords.end(),
                     [&](std::string_view word) { return stem.find(word) != std::string::npos; });
}

std::string extOf(std::string_view path) {
  // Kept in a local because ext is a view into it until asciiLower copies the result.
  std::string base = baseOf(path);
  std::string_view ext = nameExt(base);
  // Removing a prefix from an empty view is undefined, hence the test. A name ending in a dot
  // gives an empty extension.
  if (!ext.empty()) ext.remove_prefix(1);
  return asciiLower(ext);
}

}  // namespace zarkel::backup
