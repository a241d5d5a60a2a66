// Linked with the whole of one layer's library and only the layers below it:
// a call from that layer into one it may not use is an undefined symbol, and
// the link fails.
int main() {
  return 0;
}
