package com.norvane.ingest.streaming;

/**
 * Loads libnv_ingest.so once per JVM: from the path in the system property
 * {@code nv.ingest.library} when it is set, else by name from {@code java.library.path}.
 */
final class NativeLibrary {
    static final String PATH_PROPERTY = "nv.ingest.library";
    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String path = System.getProperty(PATH_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("nv_ingest");
        }
        loaded = true;
    }
}
