/*
 * Turns random bytes, hexadecimal text or the content of a key file into a stored key held in a
 * SecretText. The random and hexadecimal paths both end in Aes::convertKey with mode 'e';
 * readKeyFile instead takes a word that isStoredKey has tested by decoding it with mode 'd'. On
 * failure these functions leave `stored` as it was and put the reason in `why`. The plain-text
 * buffers they fill on the way are overwritten once they have served.
 */
#include "ContentKey.h"

#include <kivo/basic/Ascii>
#include <kivo/cryptography/Aes>
#include <kivo/platform/RegularFile>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <vector>

namespace kivo::kivokey
{

namespace
{

constexpr std::size_t keyBytes = 16;
constexpr std::size_t keyDigits = 2 * keyBytes;
// A key file holds one line; anything much longer is not one, and reading it
// whole would only cost memory.
constexpr std::size_t keyFileLimit = 4096;

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset of memory that is about
// to be freed. The length stays as it was; only the characters go.
void wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
}

bool allHex(const std::string& text)
{
    for (const char c : text)
        if (kivo::basic::ascii::hexValue(c) < 0)
            return false;
    return true;
}

/// The words of `text`, split at white space.
std::vector<std::string> wordsOf(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : text)
    {
        // std::isspace is undefined for negative values, which a plain char can hold for bytes
        // above 0x7f; hence the cast.
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
        }
        else
            word += c;
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

void wipeAll(std::vector<std::string>& words)
{
    for (std::string& word : words)
        wipe(word);
}

} // namespace

SecretText::~SecretText()
{
    wipe(_text);
}

SecretText::SecretText(SecretText&& other) noexcept : _text(std::move(other._text))
{
    // Makes empty() true for the source, which a move alone does not promise.
    other._text.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other)
    {
        // Moving over the old key would free or reuse its memory without overwriting it. The
        // self-assignment test above keeps this from destroying the only copy.
        wipe(_text);
        _text = std::move(other._text);
        other._text.clear();
    }
    return *this;
}

bool makeRandomStoredKey(SecretText& stored, std::string& why)
{
    unsigned char bytes[keyBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
    {
        why = "OpenSSL's random generator gave no bytes";
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex(keyDigits, '0');
    for (std::size_t i = 0; i < keyBytes; ++i)
    {
        // Each byte gives two digits, high half first: 0xa7 at i = 1 puts 'a' in hex[2] and '7' in
        // hex[3].
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    stored = SecretText(kivo::cryptography::Aes::convertKey(hex.c_str(), 'e'));
    wipe(hex);
    return true;
}

bool storedKeyFromHex(const std::string& hexText, SecretText& stored, std::string& why)
{
    std::vector<std::string> words = wordsOf(hexText);
    const bool oneWord = words.size() == 1;
    // The word count is tested first, so words[0] is not touched when the text is blank.
    const bool fits = oneWord && words[0].size() == keyDigits && allHex(words[0]);
    if (fits)
        stored = SecretText(kivo::cryptography::Aes::convertKey(words[0].c_str(), 'e'));
    wipeAll(words);
    if (!fits)
    {
        why = "a key is given as exactly 32 hexadecimal digits (16 bytes), nothing else";
        return false;
    }
    return true;
}

bool isStoredKey(const std::string& word)
{
    if (word.size() != keyDigits)
        return false;
    // Decoding is judged by its result alone: 32 characters, all of them hexadecimal digits.
    std::string digits = kivo::cryptography::Aes::convertKey(word.c_str(), 'd');
    const bool ok = digits.size() == keyDigits && allHex(digits);
    wipe(digits);
    return ok;
}

bool readKeyFile(const std::string& path, SecretText& stored, std::string& why)
{
    std::string bytes;
    const kivo::platform::FileRead read = kivo::platform::readRegularFile(path, keyFileLimit, &bytes);
    if (!read)
    {
        why = read.reason;
        return false;
    }
    std::vector<std::string> words = wordsOf(bytes);
    wipe(bytes);
    // The count is settled before words[0] is used. The stored form is tried before plain
    // hexadecimal, since both are 32 characters long and only decoding tells them apart.
    if (words.empty())
        why = "it holds no key";
    else if (words.size() > 1)
        why = "it holds more than one word; a key file holds one stored key";
    else if (isStoredKey(words[0]))
        stored = SecretText(words[0]);
    else if (words[0].size() == keyDigits && allHex(words[0]))
        why = "it holds a plain hexadecimal key, not the stored form that the viewer reads; "
              "make a key file of it with \"kivokey convert\"";
    else
        why = "it holds no stored content key (32 characters that decode to a 16-byte key)";
    wipeAll(words);
    // The answer is read off `stored`, which a single branch above fills, so the caller must pass
    // it in empty.
    return !stored.empty();
}

std::string keyFileText(const SecretText& stored)
{
    return stored.text() + "\n";
}

} // namespace kivo::kivokey
