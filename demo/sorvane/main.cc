#include <iostream>

int main() {
  std::cout << "sorvane: the schema synchronisation demo is not built yet\n";
  return 0;
}
