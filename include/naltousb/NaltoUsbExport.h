#pragma once
// Symbol export for libnaltousb. The library is built with hidden visibility;
// every class or function an application may use carries NALTOUSB_API.
#define NALTOUSB_API __attribute__((visibility("default")))
