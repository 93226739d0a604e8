"""The built extension exports its entry point and nothing else."""

import struct

import velmor_sdk._velmor_native as native

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0


def defined_dynamic_symbols(path):
    """Names of the defined, non-local symbols in an ELF64 file's .dynsym."""
    with open(path, "rb") as handle:
        image = handle.read()
    assert image[:4] == b"\x7fELF" and image[4] == 2, "not an ELF64 file"
    order = "<" if image[5] == 1 else ">"
    (shoff,) = struct.unpack_from(order + "Q", image, 0x28)
    shentsize, shnum = struct.unpack_from(order + "HH", image, 0x3A)

    def section(index):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize
        return struct.unpack_from(order + "IIQQQQIIQQ", image, shoff + index * shentsize)

    names = []
    for index in range(shnum):
        _, kind, _, _, offset, size, link, _, _, entsize = section(index)
        if kind != SHT_DYNSYM:
            continue
        strings_offset = section(link)[4]
        for at in range(offset, offset + size, entsize):
            name, info, _, shndx, _, _ = struct.unpack_from(order + "IBBHQQ", image, at)
            if shndx == SHN_UNDEF or info >> 4 == STB_LOCAL:
                continue
            end = image.index(b"\0", strings_offset + name)
            names.append(image[strings_offset + name : end].decode())
    return names


def test_only_the_entry_point_is_exported():
    assert defined_dynamic_symbols(native.__file__) == ["PyInit__velmor_native"]
