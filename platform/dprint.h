#pragma once
// Diagnostics on standard error; silent when NODP is set (looked up once).
void OutputDebugString(const char *text);
void DPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
