-- v4 -> v5: Store contact profile keys as bytes
-- only: postgres
ALTER TABLE talvex_contacts ALTER COLUMN profile_key TYPE bytea USING decode(profile_key, 'base64');
UPDATE talvex_contacts SET profile_key = talvex_profile_keys.key
	FROM talvex_profile_keys
	WHERE talvex_contacts.our_aci_uuid = talvex_profile_keys.our_aci_uuid
	  AND talvex_contacts.aci_uuid = talvex_profile_keys.their_aci_uuid
	  AND talvex_contacts.profile_key IS NULL;
