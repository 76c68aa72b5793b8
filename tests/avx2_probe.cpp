// Exits 0 when this processor runs the AVX2 level of the fast path.
int main() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                 __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx") &&
                 __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("popcnt")
             ? 0
             : 1;
}
