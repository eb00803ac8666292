package com.norvane.ingest.streaming;

/** The process-wide test log of the library. */
public final class TestUtils {
    static {
        NativeLibrary.load();
    }

    private TestUtils() {}

    /**
     * The test log.
     *
     * @return the entries joined by line breaks (a plain string, not an envelope)
     */
    public static native String getTestLog();

    /** Empties the test log. */
    public static native void clearTestLog();

    /**
     * Adds an entry; for tests of the front end.
     *
     * @param entry the entry's text
     */
    public static native void pushTestLog(String entry);
}
