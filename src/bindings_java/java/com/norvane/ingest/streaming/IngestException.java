package com.norvane.ingest.streaming;

/** A call of the library that returned an error envelope ({"Err":{...}}) or no result at all. */
public final class IngestException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The envelope text (null when the library returned none). */
    private final String envelope;

    /**
     * An exception for an envelope.
     *
     * @param envelope the envelope text, or null when the library returned none
     */
    public IngestException(String envelope) {
        super(envelope == null ? "no result from the native library" : envelope);
        this.envelope = envelope;
    }

    /**
     * The envelope text.
     *
     * @return the envelope as the library returned it, null when it returned none
     */
    public String envelope() {
        return envelope;
    }
}
