"""Words typed into a byte field, the command's and the page's alike, and
the bytes they send. Every digit is hex: a pasted dump never changes meaning."""

# (words, bytes sent)
BYTE_WORDS = [
    ("0b01", [0x0B, 0x01]),
    ("0b10", [0x0B, 0x10]),
    ("0b", [0x0B]),
    ("0b01 0203", [0x0B, 0x01, 0x02, 0x03]),
    ("0x01 0x02", [0x01, 0x02]),
    ("0X0a 0x7", [0x0A, 0x07]),
    ("01:02:03", [0x01, 0x02, 0x03]),
    ("0A:b:0xc", [0x0A, 0x0B, 0x0C]),
    ("010203", [0x01, 0x02, 0x03]),
    ("ff 7 10", [0xFF, 0x07, 0x10]),
]

# (words, what the refusal says)
BAD_BYTE_WORDS = [
    ("0b101", "an even number of hex digits"),
    ("0x100", "each byte 0-255"),
    ("0x", "bytes in hex as 01 02"),
    ("01:zz", "bytes in hex as 01 02"),
]
