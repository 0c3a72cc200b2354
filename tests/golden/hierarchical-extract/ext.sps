* Households, each followed by its persons.
FILE TYPE NESTED FILE='ext.dat' RECORD=#rectype 1 (A).
RECORD TYPE 'H'.
DATA LIST /serial 2-4 region 5 hhwt 6-9 (2).
RECORD TYPE 'P'.
DATA LIST /serial 2-4 sex 5 age 6-7.
END FILE TYPE.
VALUE LABELS region 1 'North' 2 'South' /sex 1 'Male' 2 'Female'.
