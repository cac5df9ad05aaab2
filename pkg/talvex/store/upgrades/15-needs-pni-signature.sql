-- v14 -> v15 (compatible with v13+): Remember recipients that need a PNI signature
ALTER TABLE talvex_recipients ADD COLUMN needs_pni_signature BOOLEAN DEFAULT false;
