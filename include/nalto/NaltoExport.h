#pragma once
// Symbol export for libnalto. The library is built with hidden visibility;
// every class or function an application may use carries NALTO_API.
#define NALTO_API __attribute__((visibility("default")))
