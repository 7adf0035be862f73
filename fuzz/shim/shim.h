// What a fuzz target sets in the Windows shim: the code page the texts are in.
#pragma once

namespace shim {

// 932 gives cp932's lead bytes (0x81-0x9F, 0xE0-0xFC); any other value a single-byte code page.
void setCodePage(unsigned codePage);

}  // namespace shim
