// The floor of a process start: a program that does nothing (bench/compare.sh
// also links it against the tool's shared libraries).
int main() {
  return 0;
}
