/* The adapter's bridge library: PublisherBridge.getEvent calls the event
 * function whose address the publisher program put into the adapter's
 * properties. The function returns a text that stays valid only until its
 * next call; it is copied into a Java string before this returns. */
#include <jni.h>
#include <stdint.h>

typedef const char* (*qn_get_event_fn)(void);

JNIEXPORT jstring JNICALL Java_com_quor_ruk_adapter_PublisherBridge_getEvent(JNIEnv* env, jclass cls,
                                                                             jlong function) {
  (void)cls;
  if (function == 0) return NULL;
  qn_get_event_fn fn = (qn_get_event_fn)(uintptr_t)function;
  const char* text = fn();
  if (text == NULL) return NULL;
  return (*env)->NewStringUTF(env, text);
}
