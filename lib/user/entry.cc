// Placeholder until the module lands.
extern "C" int main(void);
extern "C" [[noreturn]] void _start(int, char **) {
  int status = main();
  asm volatile("pushl %0; pushl $1; int $0x30" ::"r"(status) : "memory");
  __builtin_unreachable();
}
