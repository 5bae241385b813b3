/*
 * Loads a whole library file into memory, checks that it is a 64-bit little-endian ELF image,
 * walks its section table to the version section and splits that section's text into key and value
 * pairs. Offsets and sizes read from the file go through Inside before the bytes they point at are
 * touched, so the checks must stay ahead of the copies. The pairs are added only after the last
 * check, so out is empty whenever the result is false.
 */
#include "version_reader.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace kestro::cli {

namespace {

// An array, not a pointer, so sizeof counts the closing NUL: 16 bytes here. Comparing all 16 keeps
// a longer name that merely starts the same from matching.
constexpr const char kSectionName[] = ".kestro_version";
constexpr const char kMagic[] = "KestroVersionBlock 1\n";
constexpr std::size_t kMaxFileSize = 256u << 20;
constexpr std::size_t kMaxBlockSize = 4096;

// The bytes [offset, offset + size) of data, or false when they are not all inside it.
bool Inside(const std::vector<char>& data, std::uint64_t offset, std::uint64_t size) {
    // Testing offset first keeps the subtraction from wrapping, and offset + size is never formed
    // because it could overflow. With 100 bytes, offset 90 and size 20, 20 <= 10 fails.
    return offset <= data.size() && size <= data.size() - offset;
}

} // namespace

bool ReadVersionBlock(const std::string& path, VersionEntries& out, std::string& why) {
    out.clear();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        why = "cannot open " + path;
        return false;
    }
    std::streamoff size = file.tellg();
    // tellg gives -1 on failure, which the size <= 0 test catches too.
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxFileSize) {
        why = path + " is empty or too large";
        return false;
    }
    std::vector<char> data(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(data.data(), size)) {
        why = "cannot read " + path;
        return false;
    }
    Elf64_Ehdr header;
    // The length test comes first because the magic and the ident bytes are read straight from
    // data.
    if (!Inside(data, 0, sizeof header) || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
        data[EI_CLASS] != ELFCLASS64 || data[EI_DATA] != ELFDATA2LSB) {
        why = path + " is not a 64-bit little-endian ELF file";
        return false;
    }
    std::memcpy(&header, data.data(), sizeof header);
    // A file with no sections fails here as well, since no index is below an e_shnum of 0. This
    // check is what lets section() copy an entry without one of its own.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
        !Inside(data, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
        why = path + " has no readable section table";
        return false;
    }
    auto section = [&](unsigned index) {
        Elf64_Shdr s;
        std::memcpy(&s, data.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
        return s;
    };
    Elf64_Shdr names = section(header.e_shstrndx);
    if (!Inside(data, names.sh_offset, names.sh_size)) {
        why = path + " has no readable section names";
        return false;
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr s = section(i);
        // The name must have 16 bytes left inside the name table before memcmp may read them.
        if (s.sh_name >= names.sh_size || names.sh_size - s.sh_name < sizeof kSectionName ||
            std::memcmp(data.data() + names.sh_offset + s.sh_name, kSectionName,
                        sizeof kSectionName) != 0)
            continue;
        // The first section with the right name decides: a bad one ends the search. Other types
        // are refused since, for one, SHT_NOBITS has no bytes in the file.
        if (s.sh_type != SHT_PROGBITS || !Inside(data, s.sh_offset, s.sh_size) ||
            s.sh_size > kMaxBlockSize) {
            why = "the version block of " + path + " is damaged";
            return false;
        }
        std::string block(data.data() + s.sh_offset, s.sh_size);
        // Drops the terminating NUL and any padding; without a NUL, find gives npos and the whole
        // block stays.
        block = block.substr(0, block.find('\0'));
        if (block.compare(0, sizeof kMagic - 1, kMagic) != 0) {
            why = "the version block of " + path + " is not one this kestro knows";
            return false;
        }
        std::size_t pos = sizeof kMagic - 1;
        while (pos < block.size()) {
            std::size_t end = block.find('\n', pos);
            // The last line may lack its newline; pos then becomes size + 1 and the loop ends.
            if (end == std::string::npos)
                end = block.size();
            std::string line = block.substr(pos, end - pos);
            std::size_t eq = line.find('=');
            // Splits at the first '=', so "a=b=c" gives "a" and "b=c". Lines without one are
            // skipped.
            if (eq != std::string::npos)
                out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            pos = end + 1;
        }
        return true;
    }
    why = path + " carries no version block";
    return false;
}

} // namespace kestro::cli
