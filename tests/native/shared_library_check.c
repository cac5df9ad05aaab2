/* Loads nothing but the shared library's C interface, from C: a key round trip, a signature, an error. */
#include <stdio.h>
#include <string.h>

#include "brimsel_native.h"

static int failures = 0;
/* Reports a failed condition with file, line and expression, then continues so one run shows every
   failure. */
#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                            \
    }                                                        \
  } while (0)

int main(void) {
  /* Calling the version-named symbol makes linking fail against a library built for another
     interface version. */
  signal_interface_version_0_106_1();
  CHECK(strcmp(signal_interface_version(), "0.106.1") == 0);

  SignalPrivateKey *priv = NULL;
  /* A null return means success, and the result comes back through the first argument. */
  CHECK(signal_privatekey_generate(&priv) == NULL);
  SignalPublicKey *pub = NULL;
  CHECK(signal_privatekey_get_public_key(&pub, priv) == NULL);
  SignalOwnedBuffer ser = {0};
  CHECK(signal_publickey_serialize(&ser, pub) == NULL);
  CHECK(ser.length == 33 && ser.base[0] == 0x05);

  SignalBorrowedBuffer msg = {(const unsigned char *)"hello", 5};
  SignalOwnedBuffer sig = {0};
  CHECK(signal_privatekey_sign(&sig, priv, msg) == NULL);
  bool ok = false;
  /* sig keeps ownership of the bytes lent here, and it is freed below. */
  CHECK(signal_publickey_verify(&ok, pub, msg, (SignalBorrowedBuffer){sig.base, sig.length}) == NULL);
  CHECK(ok);

  SignalPublicKey *bad = NULL;
  /* Giving only 32 of the 33 serialized bytes must fail with an invalid-key error and leave the
     output null. */
  SignalFfiError *err = signal_publickey_deserialize(&bad, (SignalBorrowedBuffer){ser.base, 32});
  CHECK(err != NULL && bad == NULL);
  CHECK(signal_error_get_type(err) == SignalErrorCodeInvalidKey);
  const char *text = NULL;
  CHECK(signal_error_get_message(&text, err) == NULL && text != NULL && text[0] != '\0');
  /* The caller owns both the message and the error and frees each with its own function. */
  signal_free_string(text);
  signal_error_free(err);

  signal_free_buffer(sig.base, sig.length);
  signal_free_buffer(ser.base, ser.length);
  CHECK(signal_publickey_destroy(pub) == NULL);
  CHECK(signal_privatekey_destroy(priv) == NULL);
  if (failures == 0) printf("shared library: 1 passed, 0 failed\n");
  /* Exits 1 if any check failed. */
  return failures == 0 ? 0 : 1;
}
